// The transport the upstream exchange runs over: one connection per exchange, opened by a dialer that
// decides how it leaves the machine (a plain socket here; an interface-bound socket or a tunnel stream
// in the service).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "client/service/common/error.h"

namespace zelto::dns {

using Deadline = std::chrono::steady_clock::time_point;

class UpstreamConnection {
 public:
  virtual ~UpstreamConnection() = default;

  // Bounds every later Read and Write.
  virtual void SetDeadline(Deadline deadline) = 0;
  // UDP: one datagram; one longer than `buffer` is an error, never a cut message. TCP: up to
  // buffer.size() bytes of the stream, 0 at its end. Past the deadline: an error with IsTimeout().
  virtual common::Result<size_t> Read(std::span<uint8_t> buffer) = 0;
  // UDP: one datagram. TCP: all of `data`.
  virtual common::Result<size_t> Write(std::span<const uint8_t> data) = 0;
  virtual void Close() = 0;
};

using ConnectionPtr = std::unique_ptr<UpstreamConnection>;

class UpstreamDialer {
 public:
  virtual ~UpstreamDialer() = default;
  // `address` is "host:port" as configured for the upstream.
  virtual common::Result<ConnectionPtr> DialUdp(const std::string& address) = 0;
  virtual common::Result<ConnectionPtr> DialTcp(const std::string& address) = 0;
};

// Connects ordinary sockets to IP-literal addresses ("127.0.0.1:53", "[::1]:53"), bound to no
// interface. Dialing does not block on TCP beyond the connect itself.
class PlainSocketDialer final : public UpstreamDialer {
 public:
  common::Result<ConnectionPtr> DialUdp(const std::string& address) override;
  common::Result<ConnectionPtr> DialTcp(const std::string& address) override;
};

}  // namespace zelto::dns
