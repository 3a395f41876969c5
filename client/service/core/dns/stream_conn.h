// The outbound side of one hijacked TCP connection to the virtual resolver: the client end of an
// in-memory pipe whose server end a serving task reads as DNS over TCP (each message behind a two-byte
// big-endian length), resolving its requests side by side through the DNS manager and writing the
// replies in the order the requests came.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/service/common/error.h"
#include "client/service/core/dns/pipe.h"

namespace zelto::dns {

class DNSManager;

// A request may take this long to arrive; an idle connection waits on, one cut inside a frame closes.
constexpr std::chrono::seconds kStreamReadTimeout{10};
constexpr std::chrono::seconds kStreamWriteTimeout{5};
// Requests of one connection resolving at once; the next is read when a reply has left.
constexpr uint64_t kStreamQueriesUnderWay = 32;

class addrWrappedConn {
 public:
  addrWrappedConn(std::shared_ptr<PipeEnd> end, boost::asio::ip::tcp::endpoint local,
                  boost::asio::ip::tcp::endpoint remote)
      : end_(std::move(end)), local_(local), remote_(remote) {}
  ~addrWrappedConn() { Close(); }

  boost::asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buffer) {
    return end_->Read(buffer);
  }
  boost::asio::awaitable<common::Result<size_t>> Write(std::span<const uint8_t> data) {
    return end_->Write(data);
  }
  void Close() { end_->Close(); }

  // The flow's source and destination as the dispatcher gave them.
  const boost::asio::ip::tcp::endpoint& LocalAddr() const { return local_; }
  const boost::asio::ip::tcp::endpoint& RemoteAddr() const { return remote_; }
  void SetDeadline(TimePoint deadline) {
    end_->SetReadDeadline(deadline);
    end_->SetWriteDeadline(deadline);
  }
  void SetReadDeadline(TimePoint deadline) { end_->SetReadDeadline(deadline); }
  void SetWriteDeadline(TimePoint deadline) { end_->SetWriteDeadline(deadline); }

 private:
  std::shared_ptr<PipeEnd> end_;
  boost::asio::ip::tcp::endpoint local_;
  boost::asio::ip::tcp::endpoint remote_;
};

// A stream for a hijacked TCP connection, served on `executor` until the stream is closed. A missing
// address is replaced by the virtual resolver's. `manager` must outlive the serving task.
common::Result<std::shared_ptr<addrWrappedConn>> NewDNSPipeConnWithAddrs(
    DNSManager& manager, const boost::asio::any_io_executor& executor,
    std::optional<boost::asio::ip::tcp::endpoint> local,
    std::optional<boost::asio::ip::tcp::endpoint> remote);

}  // namespace zelto::dns
