/*
 * Turns datagrams written to the virtual resolver into replies queued on a one-slot channel that
 * the relay reads back. WriteTo answers hits inline, hands misses to detached ResolveMiss tasks up
 * to kMaxResolving at once, and resolves the rest inline; every reply passes through Queue.
 * WaitReadable and ReadFrom take replies off the channel, and held_ carries one reply from the
 * first to the second. Close sets closed_ and closes the channel, which wakes every waiting sender
 * and receiver with an error.
 */
#include "client/service/core/dns/packet_conn.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <tuple>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/wire_codec.h"

namespace zelto::dns {

// The channel holds one reply, so a second Queue waits until the reader takes the first.
dnsPacketConn::dnsPacketConn(DNSManager& manager, const boost::asio::any_io_executor& executor)
    : manager_(manager), executor_(executor), respChan(executor, 1) {}

boost::asio::awaitable<common::Result<size_t>> dnsPacketConn::WriteTo(
    std::span<const uint8_t> datagram, boost::asio::ip::udp::endpoint address) {
  if (closed_) co_return EndOfStream();
  const size_t length = datagram.size();
  if (std::optional<std::vector<uint8_t>> hit = manager_.AnswerPlainHit(datagram)) {
    if (!co_await Queue(std::move(*hit), address)) co_return EndOfStream();
    co_return length;
  }
  common::Result<PacketPtr> request = UnpackQuery(datagram);
  if (!request) co_return request.error();
  // A miss waits for its upstream in a task of its own, so the queries behind it are answered
  // meanwhile; past the bound, the writer waits for this one.
  if (resolving_.fetch_add(1) < kMaxResolving) {
    // The counter is raised before the check. With 63 misses under way, the check sees 63 and
    // spawns a task, so the count becomes 64; the next miss sees 64 and falls through.
    boost::asio::co_spawn(executor_,
                          ResolveMiss(shared_from_this(), std::move(*request),
                                      std::vector<uint8_t>(datagram.begin(), datagram.end()), address),
                          boost::asio::detached);
    co_return length;
  }
  // Undoes this call's increment, because no task was spawned to give it back.
  resolving_.fetch_sub(1);
  common::Result<std::vector<uint8_t>> packed =
      co_await manager_.AnswerUnpackedQueryAsync(**request, datagram);
  if (!packed) co_return packed.error();
  if (!co_await Queue(std::move(*packed), address)) co_return EndOfStream();
  co_return length;
}

// Holding `self` keeps the connection alive until the task ends, even if its owner drops it in the
// meantime.
boost::asio::awaitable<void> dnsPacketConn::ResolveMiss(std::shared_ptr<dnsPacketConn> self,
                                                        PacketPtr request, std::vector<uint8_t> query,
                                                        boost::asio::ip::udp::endpoint address) {
  common::Result<std::vector<uint8_t>> packed =
      co_await self->manager_.AnswerUnpackedQueryAsync(*request, query);
  // The place is given back before the reply is queued, so a reader that is slow to drain the
  // channel does not hold up new misses.
  self->resolving_.fetch_sub(1);
  // A failed resolution and a reply refused after close are both dropped, and the flow's client
  // gets no answer.
  if (packed) co_await self->Queue(std::move(*packed), address);
}

boost::asio::awaitable<bool> dnsPacketConn::Queue(std::vector<uint8_t> reply,
                                                  boost::asio::ip::udp::endpoint address) {
  dnsResponse response;
  response.data = std::move(reply);
  response.addr = address;
  // Queued at once when there is room, without a round through the event loop; taken only then.
  if (!respChan.try_send(boost::system::error_code(), std::move(response))) {
    auto [error] = co_await respChan.async_send(boost::system::error_code(), std::move(response),
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
    if (error) co_return false;
  }
  co_return !closed_;
}

boost::asio::awaitable<common::Result<dnsResponse>> dnsPacketConn::Receive() {
  if (closed_) co_return EndOfStream();
  const TimePoint deadline{TimePoint::duration(read_deadline_.load())};
  // A reply already queued is taken at once, without a round through the event loop.
  std::optional<std::tuple<boost::system::error_code, dnsResponse>> received;
  respChan.try_receive([&received](boost::system::error_code error, dnsResponse response) {
    received.emplace(error, std::move(response));
  });
  if (!received) {
    received = co_await AwaitUntil(respChan.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)),
                                   deadline);
  }
  if (!received) co_return DeadlineExceeded();
  if (std::get<0>(*received) || closed_) co_return EndOfStream();
  co_return std::move(std::get<1>(*received));
}

boost::asio::awaitable<common::Status> dnsPacketConn::WaitReadable() {
  // A reply held from an earlier call is kept, so calling this twice never drops a reply.
  if (held_) co_return common::Status();
  auto reply = co_await Receive();
  if (!reply) co_return reply.error();
  held_ = std::move(*reply);
  co_return common::Status();
}

boost::asio::awaitable<common::Result<PacketRead>> dnsPacketConn::ReadFrom(std::span<uint8_t> buffer) {
  if (common::Status ready = co_await WaitReadable(); !ready.ok()) co_return ready.error();
  const dnsResponse response = std::move(*std::exchange(held_, std::nullopt));
  if (closed_) co_return EndOfStream();
  PacketRead read;
  // A reply longer than the buffer is cut: 600 bytes into a 512-byte buffer gives a size of 512,
  // and the rest is lost.
  read.size = std::min(buffer.size(), response.data.size());
  std::copy_n(response.data.begin(), read.size, buffer.begin());
  read.addr = response.addr;
  co_return read;
}

void dnsPacketConn::Close() {
  // The lock makes the check and the close one step, so only the first Close closes the channel.
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  respChan.close();
}

boost::asio::ip::udp::endpoint dnsPacketConn::LocalAddr() const {
  return manager_.virtualDNSAddr();
}

std::shared_ptr<dnsPacketConn> NewDNSPacketConnWithAddrs(DNSManager& manager,
                                                         const boost::asio::any_io_executor& executor,
                                                         const boost::asio::ip::udp::endpoint&) {
  return std::make_shared<dnsPacketConn>(manager, executor);
}

}  // namespace zelto::dns
