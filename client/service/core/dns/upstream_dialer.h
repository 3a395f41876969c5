// The transport the upstream exchange runs over: one connection per exchange, opened by a dialer that
// decides how it leaves the machine (a plain socket here; an interface-bound socket or a tunnel stream
// in the service).
#pragma once

#include <sys/socket.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // The connected datagram socket underneath, which an event loop can wait on instead of a thread;
  // -1 when there is none (a stream, a tunnel). It stays the connection's.
  virtual int DatagramSocket() const { return -1; }
};

using ConnectionPtr = std::unique_ptr<UpstreamConnection>;

// A stream to an upstream driven by the coroutine that uses it: its reads and writes wait on that
// coroutine's event loop, never on a thread.
class UpstreamStream {
 public:
  virtual ~UpstreamStream() = default;

  // Bounds every later Read and Write; past it they fail with IsTimeout().
  virtual void SetDeadline(Deadline deadline) = 0;
  // Up to buffer.size() bytes of the stream, 0 at its end.
  virtual boost::asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buffer) = 0;
  // All of `data`.
  virtual boost::asio::awaitable<common::Status> Write(std::span<const uint8_t> data) = 0;
  virtual void Close() = 0;
};

using StreamPtr = std::unique_ptr<UpstreamStream>;

// A blocking connection seen as a stream, for callers whose thread may block (a private loop, a test's
// scripted connection that answers at once). Never hand one to a shared event loop.
StreamPtr BlockingStream(ConnectionPtr connection);
// The same over a connection that stays the caller's (not closed with the stream).
StreamPtr BlockingStream(UpstreamConnection& borrowed);

class UpstreamDialer {
 public:
  virtual ~UpstreamDialer() = default;
  // `address` is "host:port" as configured for the upstream.
  virtual common::Result<ConnectionPtr> DialUdp(const std::string& address) = 0;
  virtual common::Result<ConnectionPtr> DialTcp(const std::string& address) = 0;
};

// Runs on every new socket before it connects to `target`; an error fails the dial. The interface-bound
// dialer uses it to tie the socket to the physical interface.
using SocketControl = std::function<common::Status(int fd, const sockaddr& target)>;

// Connects ordinary sockets to IP-literal addresses ("127.0.0.1:53", "[::1]:53"), bound to no
// interface unless `control` binds them. Dialing does not block on TCP beyond the connect itself.
class PlainSocketDialer final : public UpstreamDialer {
 public:
  explicit PlainSocketDialer(SocketControl control = nullptr) : control_(std::move(control)) {}
  common::Result<ConnectionPtr> DialUdp(const std::string& address) override;
  common::Result<ConnectionPtr> DialTcp(const std::string& address) override;

 private:
  common::Result<ConnectionPtr> Dial(const std::string& address, bool datagram) const;

  SocketControl control_;
};

}  // namespace zelto::dns
