// The outbound side of one hijacked UDP flow to the virtual resolver: each datagram written is resolved
// by the DNS manager and its reply queued for the relay engine to read back. Queries are answered
// independently: a cache hit at once, each miss by a task of its own, so the replies may leave in
// another order than their queries came, as UDP allows.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/dns/conn_errors.h"
#include "client/service/core/dns/dns_message.h"

namespace zelto::dns {

class DNSManager;

struct dnsResponse {
  std::vector<uint8_t> data;            // the packed reply
  boost::asio::ip::udp::endpoint addr;  // where the query was written to
};

struct PacketRead {
  size_t size = 0;
  boost::asio::ip::udp::endpoint addr;
};

class dnsPacketConn : public std::enable_shared_from_this<dnsPacketConn> {
 public:
  // Misses resolved at once per connection; a miss beyond them is resolved before WriteTo returns.
  static constexpr int kMaxResolving = 64;

  // `manager` must outlive the connection and the resolutions it started.
  dnsPacketConn(DNSManager& manager, const boost::asio::any_io_executor& executor);

  // Answers a cache hit, or starts resolving a miss, and answers the datagram's length; waits only for
  // room in the queue (a hit) or, past kMaxResolving misses under way, for the miss's reply.
  // Errors: "unpack dns request: %w", "pack dns response: %w", EndOfStream once closed.
  boost::asio::awaitable<common::Result<size_t>> WriteTo(std::span<const uint8_t> datagram,
                                                         boost::asio::ip::udp::endpoint address);
  // The next reply, as much as fits into `buffer`, with the address its query was written to. Past the
  // read deadline in force when the read starts: DeadlineExceeded; once closed: EndOfStream.
  boost::asio::awaitable<common::Result<PacketRead>> ReadFrom(std::span<uint8_t> buffer);
  // Until a reply is there for ReadFrom, which then takes it at once: a reader takes its buffer only then.
  // Errors as ReadFrom's. One reader at a time.
  boost::asio::awaitable<common::Status> WaitReadable();
  // Wakes every waiting call; later calls do nothing.
  void Close();

  boost::asio::ip::udp::endpoint LocalAddr() const;
  void SetDeadline(TimePoint deadline) { SetReadDeadline(deadline); }
  void SetReadDeadline(TimePoint deadline) { read_deadline_.store(deadline.time_since_epoch().count()); }
  void SetWriteDeadline(TimePoint) {}  // writes wait only for the queue

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, dnsResponse)>;

  // The next reply from the queue, waiting up to the read deadline.
  boost::asio::awaitable<common::Result<dnsResponse>> Receive();
  // Puts a reply into the queue, waiting for room; false once closed.
  boost::asio::awaitable<bool> Queue(std::vector<uint8_t> reply, boost::asio::ip::udp::endpoint address);
  // A miss resolved by a task of its own; its reply queued, a failure dropped.
  static boost::asio::awaitable<void> ResolveMiss(std::shared_ptr<dnsPacketConn> self, PacketPtr request,
                                                  std::vector<uint8_t> query,
                                                  boost::asio::ip::udp::endpoint address);

  DNSManager& manager_;
  const boost::asio::any_io_executor executor_;
  std::atomic<int> resolving_{0};    // misses under way in tasks of their own
  Channel respChan;                  // holds one reply; more wait to be queued
  std::optional<dnsResponse> held_;  // taken from the queue by WaitReadable; the reader's
  std::mutex mu_;
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> read_deadline_{kNoDeadline.time_since_epoch().count()};
};

// A packet connection for a hijacked UDP flow; the flow's address is not needed to answer it.
std::shared_ptr<dnsPacketConn> NewDNSPacketConnWithAddrs(DNSManager& manager,
                                                         const boost::asio::any_io_executor& executor,
                                                         const boost::asio::ip::udp::endpoint& address);

}  // namespace zelto::dns
