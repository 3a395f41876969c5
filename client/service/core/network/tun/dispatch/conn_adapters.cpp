#include "client/service/core/network/tun/dispatch/conn_adapters.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "client/service/common/async/asio_errors.h"
#include "client/service/core/dns/conn_errors.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using common::Error;
using common::Result;
using common::Status;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::span<std::uint8_t> Bytes(std::span<std::byte> buffer) {
  return {reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()};
}
std::span<const std::uint8_t> Bytes(std::span<const std::byte> data) {
  return {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
}

// A download's reads gather: once a read brought kGatherBytes or more, the next one first waits (at
// most kGatherWait) until that much is queued, the socket's low-water mark telling the kernel to wake
// us only then. A relay that read each segment as it came (many reads of a few KiB, a third finding
// nothing) left the kernel's receive work for the next ones on the sending side's CPU, outside our
// read: with a fast local sender that costs it about twice the CPU per byte and caps a multi-stream
// download. A flow that slows down leaves the mode with its next short read; small exchanges never
// enter it.
class SocketStream final : public Stream {
 public:
  static constexpr std::size_t kGatherBytes = 64 * 1024;
  static constexpr std::chrono::microseconds kGatherWait{1000};
  static constexpr std::size_t kLargestWrite = 256 * 1024;

  explicit SocketStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ignored;
    socket_.non_blocking(true, ignored);  // for the writes' first attempt (WritePieces)
  }

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    SetGathering(last_read_ >= kGatherBytes && buffer.size() >= kGatherBytes);
    boost::system::error_code unknown;
    if (gathering_ && socket_.available(unknown) < kGatherBytes && !unknown) {
      auto ready = socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
      // Not enough within the wait: the flow slowed down, and its next bytes are read as they come.
      if (!co_await dns::AwaitUntil(std::move(ready), std::chrono::steady_clock::now() + kGatherWait)) {
        SetGathering(false);
      }
    }
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kTuple);
    last_read_ = ec ? 0 : n;
    if (ec == asio::error::eof) co_return std::size_t{0};
    if (ec) co_return common::ErrorFromAsio(ec);
    co_return n;
  }
  // Waited for by a quiet flow only: its next bytes are read as they come.
  asio::awaitable<void> WaitReadable() override {
    SetGathering(false);
    co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    const std::span<const std::byte> pieces[] = {data};
    co_return co_await WritePieces(pieces);
  }
  // Gathering sends straight from where the pieces lie. The first goes out at once and most writes fit
  // the socket's buffer: done here, without the reactor, whose completion would wake the other network
  // thread to run it. Only what the socket did not take waits for room.
  asio::awaitable<Status> WritePieces(std::span<const std::span<const std::byte>> pieces) override {
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (const auto piece : pieces) buffers.emplace_back(piece.data(), piece.size());
    boost::system::error_code ec;
    std::size_t sent = socket_.send(buffers, 0, ec);
    if (ec && ec != asio::error::would_block) co_return common::ErrorFromAsio(ec);
    auto unsent = buffers.begin();
    for (; unsent != buffers.end() && sent >= unsent->size(); ++unsent) sent -= unsent->size();
    if (unsent == buffers.end()) co_return Status();
    *unsent += sent;
    const std::vector<asio::const_buffer> rest(unsent, buffers.end());
    auto [wait_ec, n] = co_await asio::async_write(socket_, rest, kTuple);
    if (wait_ec) co_return common::ErrorFromAsio(wait_ec);
    co_return Status();
  }
  // A send, the acknowledgement to the stack and the window update it sends the client cost the same
  // for any size: larger ones cost less per byte, and the stack's window still holds several.
  std::size_t LargestWrite() const override { return kLargestWrite; }
  void CloseWrite() override {
    boost::system::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  // Setting the mark also wakes a waiting read when enough is queued already.
  void SetGathering(bool on) {
    if (on == gathering_) return;
    boost::system::error_code ec;
    socket_.set_option(asio::socket_base::receive_low_watermark(on ? static_cast<int>(kGatherBytes) : 1), ec);
    if (!ec) gathering_ = on;
  }

  asio::ip::tcp::socket socket_;
  std::size_t last_read_ = 0;
  bool gathering_ = false;
};

udp::endpoint Unmapped(const udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return {asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()), endpoint.port()};
  }
  return endpoint;
}

class trackedPacketConn final : public PacketConn {
 public:
  explicit trackedPacketConn(udp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::byte> buffer, Deadline deadline) override {
    udp::endpoint from;
    auto receive = socket_.async_receive_from(asio::buffer(buffer.data(), buffer.size()), from, kTuple);
    auto outcome = co_await dns::AwaitUntil(std::move(receive), deadline);
    if (!outcome) co_return dns::DeadlineExceeded();
    auto [ec, n] = *outcome;
    if (ec) co_return common::ErrorFromAsio(ec);
    co_return Datagram{n, Unmapped(from)};
  }
  asio::awaitable<Status> WaitReadable(Deadline deadline) override {
    auto wait = socket_.async_wait(udp::socket::wait_read, kTuple);
    auto outcome = co_await dns::AwaitUntil(std::move(wait), deadline);
    if (!outcome) co_return dns::DeadlineExceeded();
    auto [ec] = *outcome;
    if (ec) co_return common::ErrorFromAsio(ec);
    co_return Status();
  }
  asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> datagram,
                                               udp::endpoint to) override {
    boost::system::error_code ec;
    const bool v6_socket = socket_.local_endpoint(ec).address().is_v6();
    if (!ec && v6_socket && to.address().is_v4()) {
      to = udp::endpoint(asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port());
    }
    auto [sent_ec, n] =
        co_await socket_.async_send_to(asio::buffer(datagram.data(), datagram.size()), to, kTuple);
    if (sent_ec) co_return common::ErrorFromAsio(sent_ec);
    co_return n;
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  udp::socket socket_;
};

class DNSStream final : public Stream {
 public:
  explicit DNSStream(std::shared_ptr<dns::addrWrappedConn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    const auto bytes = Bytes(buffer);
    auto n = co_await conn_->Read(bytes);
    if (!n.ok() && dns::IsEndOfStream(n.error())) co_return std::size_t{0};
    co_return n;
  }
  asio::awaitable<Status> Write(std::span<const std::byte> data) override {
    const auto bytes = Bytes(data);
    auto n = co_await conn_->Write(bytes);
    if (!n.ok()) co_return n.error();
    co_return Status();
  }
  void CloseWrite() override { conn_->Close(); }
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<dns::addrWrappedConn> conn_;
};

class DNSPacketConn final : public PacketConn {
 public:
  explicit DNSPacketConn(std::shared_ptr<dns::dnsPacketConn> conn) : conn_(std::move(conn)) {}

  asio::awaitable<Result<Datagram>> ReadFrom(std::span<std::byte> buffer, Deadline deadline) override {
    conn_->SetReadDeadline(deadline);
    const auto bytes = Bytes(buffer);
    auto read = co_await conn_->ReadFrom(bytes);
    if (!read.ok()) co_return read.error();
    co_return Datagram{read->size, read->addr};
  }
  asio::awaitable<Status> WaitReadable(Deadline deadline) override {
    conn_->SetReadDeadline(deadline);
    co_return co_await conn_->WaitReadable();
  }
  asio::awaitable<Result<std::size_t>> WriteTo(std::span<const std::byte> datagram,
                                               udp::endpoint to) override {
    const auto bytes = Bytes(datagram);
    co_return co_await conn_->WriteTo(bytes, to);
  }
  void Close() override { conn_->Close(); }

 private:
  std::shared_ptr<dns::dnsPacketConn> conn_;
};

}  // namespace

std::shared_ptr<Stream> NewSocketStream(asio::ip::tcp::socket socket) {
  return std::make_shared<SocketStream>(std::move(socket));
}
std::shared_ptr<PacketConn> newTrackedPacketConn(udp::socket socket) {
  return std::make_shared<trackedPacketConn>(std::move(socket));
}
std::shared_ptr<Stream> NewDNSStream(std::shared_ptr<dns::addrWrappedConn> conn) {
  return std::make_shared<DNSStream>(std::move(conn));
}
std::shared_ptr<PacketConn> NewDNSPacketConn(std::shared_ptr<dns::dnsPacketConn> conn) {
  return std::make_shared<DNSPacketConn>(std::move(conn));
}

}  // namespace zelto::tun
