#include "client/service/core/network/tun/dispatch/testing/fake_dispatcher_neighbours.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "client/service/core/dns/conn_errors.h"

namespace zelto::tun::testing {

namespace asio = boost::asio;

// Drains the front reply across calls: with a 4-byte buffer and reply "hello", the first read
// returns 4 bytes and the next returns the remaining 1, after which that reply is dropped.
asio::awaitable<common::Result<std::size_t>> FakeStream::Read(std::span<std::byte> buffer) {
  // No replies left reads as the end of the stream.
  if (replies_.empty()) co_return std::size_t{0};
  std::string& next = replies_.front();
  const std::size_t n = std::min(buffer.size(), next.size());
  std::memcpy(buffer.data(), next.data(), n);
  next.erase(0, n);
  if (next.empty()) replies_.pop_front();
  co_return n;
}

asio::awaitable<common::Status> FakeStream::Write(std::span<const std::byte> data) {
  // The hook sees only earlier writes, so a test can act between two writes.
  if (before_write) before_write(written);
  written.append(reinterpret_cast<const char*>(data.data()), data.size());
  co_return common::Status();
}

asio::awaitable<common::Result<Datagram>> FakePacketConn::ReadFrom(std::span<std::byte> buffer,
                                                                   Deadline deadline) {
  if (closed) co_return common::Error("use of closed network connection");
  if (replies.empty()) {
    // Nothing queued: wait for the deadline, with waiting_ letting Close cancel the wait; the
    // closed check below tells the two wakeups apart.
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    waiting_ = &timer;
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    waiting_ = nullptr;
    if (closed) co_return common::Error("use of closed network connection");
    co_return dns::DeadlineExceeded();
  }
  // The binding copies the front pair before it is popped; a datagram larger than the buffer is
  // cut to the buffer's size.
  auto [from, data] = replies.front();
  replies.pop_front();
  const std::size_t n = std::min(buffer.size(), data.size());
  std::memcpy(buffer.data(), data.data(), n);
  co_return Datagram{n, from};
}

void FakePacketConn::Close() {
  closed = true;
  // Wakes a read waiting on its deadline so it returns the closed error.
  if (waiting_ != nullptr) waiting_->cancel();
}

asio::awaitable<common::Result<std::size_t>> FakePacketConn::WriteTo(std::span<const std::byte> datagram,
                                                                     asio::ip::udp::endpoint to) {
  written.emplace_back(to, std::string(reinterpret_cast<const char*>(datagram.data()), datagram.size()));
  co_return datagram.size();
}

asio::awaitable<common::Result<std::shared_ptr<Stream>>> FakeTunnel::DialContext(Deadline,
                                                                                 FlowDescription flow) {
  // Every dial is recorded, including ones that fail or hang.
  dialed.push_back(flow);
  if (hang) {
    // A timer at the largest deadline ends only by cancellation; cancelled records whether the
    // wait ended as aborted.
    asio::steady_timer timer(co_await asio::this_coro::executor, Deadline::max());
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    cancelled = ec == asio::error::operation_aborted;
    co_return common::Error("cancelled");
  }
  if (failure) co_return common::Error(*failure);
  co_return std::make_shared<FakeStream>(name);
}

asio::awaitable<common::Result<std::shared_ptr<PacketConn>>> FakeTunnel::DialUDP(FlowDescription flow) {
  dialed.push_back(flow);
  if (failure) co_return common::Error(*failure);
  co_return std::make_shared<FakePacketConn>(name);
}

common::Result<std::shared_ptr<Stream>> FakeHijacker::NewStream(const asio::any_io_executor&,
                                                                asio::ip::tcp::endpoint source,
                                                                asio::ip::tcp::endpoint destination) {
  streams.emplace_back(source, destination);
  return std::shared_ptr<Stream>(std::make_shared<FakeStream>("dns-manager"));
}

std::shared_ptr<PacketConn> FakeHijacker::NewPacketConn(const asio::any_io_executor&,
                                                        asio::ip::udp::endpoint destination) {
  packets.push_back(destination);
  return std::make_shared<FakePacketConn>("dns-manager");
}

FlowDescription Flow(Network network, const char* destination, std::uint16_t port) {
  FlowDescription flow;
  flow.network = network;
  // Every flow gets the same source address and port.
  flow.source = asio::ip::make_address("198.18.0.1");
  flow.source_port = 40000;
  flow.destination = asio::ip::make_address(destination);
  flow.destination_port = port;
  return flow;
}

}  // namespace zelto::tun::testing
