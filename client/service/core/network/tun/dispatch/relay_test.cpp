// The relay's work for one flow, over fake client connections: the dial deadline, back-pressure, the
// half-closes, and the UDP idle rule, with short injected durations.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>

#include "client/service/core/dns/conn_errors.h"
#include "client/service/core/network/tun/dispatch/relay_tasks.h"
#include "client/service/core/network/tun/dispatch/testing/fake_dispatcher_neighbours.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using testing::FakePacketConn;
using testing::FakeStream;
using testing::FakeTunnel;

std::string Text(std::span<const std::byte> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// A client TCP connection: sends `chunks` (each in a buffer of its own), then FIN; keeps what it is sent
// and what was acknowledged.
class FakeClientConn {
 public:
  FakeClientConn(FlowDescription flow, std::vector<std::string> chunks)
      : flow_(flow), chunks_(std::move(chunks)) {}
  const FlowDescription& Flow() const { return flow_; }
  // Views of the unread bytes up to `limit`, across as many chunks as that takes; the chunks stay put.
  asio::awaitable<common::Result<std::vector<std::span<const std::byte>>>> ReadPieces(std::size_t limit) {
    if (aborted) co_return common::Error("connection reset");
    std::vector<std::span<const std::byte>> pieces;
    for (; next_chunk_ < chunks_.size() && limit > 0; next_offset_ = 0, ++next_chunk_) {
      const std::string& chunk = chunks_[next_chunk_];
      const std::size_t n = std::min(limit, chunk.size() - next_offset_);
      pieces.emplace_back(reinterpret_cast<const std::byte*>(chunk.data()) + next_offset_, n);
      limit -= n;
      read += n;
      if (next_offset_ + n < chunk.size()) {
        next_offset_ += n;
        break;
      }
    }
    co_return pieces;
  }
  void Acknowledge(std::size_t n) { acknowledged += n; }
  asio::awaitable<common::Status> Write(std::span<const std::byte> data) {
    received += Text(data);
    co_return common::Status();
  }
  void CloseWrite() { write_closed = true; }
  void Close() { closed = true; }
  void Abort() { aborted = true; }

  std::size_t read = 0;
  std::size_t acknowledged = 0;
  std::string received;
  bool write_closed = false;
  bool closed = false;
  bool aborted = false;

 private:
  FlowDescription flow_;
  const std::vector<std::string> chunks_;
  std::size_t next_chunk_ = 0;
  std::size_t next_offset_ = 0;
};

// A client UDP flow: hands out `datagrams`, then fails with `failure` if set (the stack stopped), else
// waits for the deadline; keeps what it is sent.
class FakeClientFlow {
 public:
  FakeClientFlow(FlowDescription flow, std::vector<std::string> datagrams)
      : flow_(flow), datagrams_(datagrams.begin(), datagrams.end()) {}
  const FlowDescription& Flow() const { return flow_; }
  asio::awaitable<common::Result<std::vector<std::byte>>> Receive(std::optional<Deadline> deadline) {
    if (datagrams_.empty() && failure) co_return common::Error(*failure);
    if (datagrams_.empty()) {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline.value_or(Deadline::max()));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return dns::DeadlineExceeded();
    }
    const std::string next = datagrams_.front();
    datagrams_.pop_front();
    const auto* bytes = reinterpret_cast<const std::byte*>(next.data());
    co_return std::vector<std::byte>(bytes, bytes + next.size());
  }
  void Send(std::span<const std::byte> datagram) { sent.push_back(Text(datagram)); }
  void Close() { closed = true; }

  std::vector<std::string> sent;
  bool closed = false;
  std::optional<std::string> failure;

 private:
  FlowDescription flow_;
  std::deque<std::string> datagrams_;
};

// Runs one relay task to its end (bounded).
void RunToEnd(asio::awaitable<void> task) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr) { done = true; });
  io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done) << "the relay did not finish";
}

RelayTimeouts Short() {
  RelayTimeouts timeouts;
  timeouts.dial = std::chrono::milliseconds(20);
  timeouts.udp_idle = std::chrono::milliseconds(20);
  return timeouts;
}

// A dialer handing out one prepared outbound side.
class OneShotDialer final : public FlowDialer {
 public:
  std::shared_ptr<FakeStream> stream;
  std::shared_ptr<FakePacketConn> packets;
  asio::awaitable<common::Result<std::shared_ptr<Stream>>> DialContext(Deadline, FlowDescription) override {
    co_return std::shared_ptr<Stream>(stream);
  }
  asio::awaitable<common::Result<std::shared_ptr<PacketConn>>> DialUDP(FlowDescription) override {
    co_return std::shared_ptr<PacketConn>(packets);
  }
};

TEST(RelayTcp, ADialPastItsDeadlineIsCancelledAndTheConnectionReset) {
  auto tunnel = std::make_shared<FakeTunnel>("tunnel");
  tunnel->hang = true;
  auto conn = std::make_shared<FakeClientConn>(testing::Flow(Network::kTcp, "203.0.113.5", 443),
                                               std::vector<std::string>{"never sent"});
  RunToEnd(RelayTcp(conn, tunnel, Short()));
  EXPECT_TRUE(tunnel->cancelled);
  EXPECT_TRUE(conn->aborted);
  EXPECT_EQ(conn->read, 0u);
}

TEST(RelayTcp, AFailedDialResetsTheConnection) {
  auto tunnel = std::make_shared<FakeTunnel>("tunnel");
  tunnel->failure = "connection rejected";
  auto conn = std::make_shared<FakeClientConn>(testing::Flow(Network::kTcp, "203.0.113.5", 443),
                                               std::vector<std::string>{"x"});
  RunToEnd(RelayTcp(conn, tunnel, {}));
  EXPECT_TRUE(conn->aborted);
}

// Bytes go both ways intact; each chunk is acknowledged to the stack only after the upstream took it;
// each end of stream half-closes the other side, and both sides close at the end.
TEST(RelayTcp, CopiesBothWaysAndAcknowledgesOnlyWhatWentUpstream) {
  auto dialer = std::make_shared<OneShotDialer>();
  dialer->stream = std::make_shared<FakeStream>("upstream", std::vector<std::string>{"pong-1 ", "pong-2"});
  auto conn = std::make_shared<FakeClientConn>(testing::Flow(Network::kTcp, "203.0.113.5", 443),
                                               std::vector<std::string>{"ping-1 ", "ping-2 ", "ping-3"});
  std::vector<std::pair<std::size_t, std::size_t>> acked_vs_written;
  dialer->stream->before_write = [&](const std::string& written) {
    acked_vs_written.emplace_back(conn->acknowledged, written.size());
  };
  RunToEnd(RelayTcp(conn, dialer, {}));
  EXPECT_EQ(dialer->stream->written, "ping-1 ping-2 ping-3");
  EXPECT_EQ(conn->received, "pong-1 pong-2");
  for (const auto& [acked, written] : acked_vs_written) EXPECT_EQ(acked, written);
  EXPECT_EQ(conn->acknowledged, dialer->stream->written.size());
  EXPECT_TRUE(dialer->stream->write_closed);
  EXPECT_TRUE(conn->write_closed);
  EXPECT_TRUE(conn->closed);
  EXPECT_TRUE(dialer->stream->closed);
  EXPECT_FALSE(conn->aborted);
}

// With plenty of bytes from the client at hand, each write upstream grows up to the upstream's
// LargestWrite and never past it.
TEST(RelayTcp, WritesUpstreamAtMostItsLargestWrite) {
  auto dialer = std::make_shared<OneShotDialer>();
  dialer->stream = std::make_shared<FakeStream>("upstream");
  dialer->stream->largest_write = 20 * 1024;
  const std::string sent(100 * 1024, 'u');
  auto conn = std::make_shared<FakeClientConn>(testing::Flow(Network::kTcp, "203.0.113.5", 443),
                                               std::vector<std::string>{sent});
  std::vector<std::size_t> taken_before;
  dialer->stream->before_write = [&](const std::string& written) { taken_before.push_back(written.size()); };
  RunToEnd(RelayTcp(conn, dialer, {}));
  ASSERT_EQ(dialer->stream->written, sent);
  taken_before.push_back(sent.size());
  std::size_t largest = 0;
  for (std::size_t i = 1; i < taken_before.size(); ++i)
    largest = std::max(largest, taken_before[i] - taken_before[i - 1]);
  EXPECT_EQ(largest, 20u * 1024);
}

// Datagrams go to the flow's destination; replies from elsewhere are dropped; once neither side has
// anything for the idle time, both are closed.
TEST(RelayUdp, RelaysUntilBothSidesAreIdle) {
  const FlowDescription flow = testing::Flow(Network::kUdp, "203.0.113.9", 5353);
  const asio::ip::udp::endpoint destination(flow.destination, flow.destination_port);
  const asio::ip::udp::endpoint stranger(asio::ip::make_address("192.0.2.66"), 5353);
  auto dialer = std::make_shared<OneShotDialer>();
  dialer->packets = std::make_shared<FakePacketConn>("upstream");
  dialer->packets->replies = {{stranger, "spoofed"}, {destination, "answer"}};
  auto client = std::make_shared<FakeClientFlow>(flow, std::vector<std::string>{"query-1", "query-2"});
  RunToEnd(RelayUdp(client, dialer, Short()));
  ASSERT_EQ(dialer->packets->written.size(), 2u);
  EXPECT_EQ(dialer->packets->written[0].first, destination);
  EXPECT_EQ(dialer->packets->written[1].second, "query-2");
  EXPECT_EQ(client->sent, std::vector<std::string>{"answer"});
  EXPECT_TRUE(client->closed);
  EXPECT_TRUE(dialer->packets->closed);
}

// Once the client's side fails, nothing waits for the idle time: the outbound side is closed, which ends
// the wait for its answers.
TEST(RelayUdp, TheClientSideFailingClosesTheOutboundSideAtOnce) {
  auto dialer = std::make_shared<OneShotDialer>();
  dialer->packets = std::make_shared<FakePacketConn>("upstream");
  auto client = std::make_shared<FakeClientFlow>(testing::Flow(Network::kUdp, "203.0.113.9", 5353),
                                                 std::vector<std::string>{"query"});
  client->failure = "network stack stopped";
  RelayTimeouts timeouts;
  timeouts.udp_idle = std::chrono::hours(1);
  RunToEnd(RelayUdp(client, dialer, timeouts));
  ASSERT_EQ(dialer->packets->written.size(), 1u);
  EXPECT_TRUE(dialer->packets->closed);
  EXPECT_TRUE(client->closed);
}

TEST(RelayUdp, AFailedDialClosesTheFlow) {
  auto tunnel = std::make_shared<FakeTunnel>("tunnel");
  tunnel->failure = "circuit breaker open: too many recent failures";
  auto client = std::make_shared<FakeClientFlow>(testing::Flow(Network::kUdp, "203.0.113.9", 53),
                                                 std::vector<std::string>{"query"});
  RunToEnd(RelayUdp(client, tunnel, Short()));
  EXPECT_TRUE(client->closed);
  EXPECT_TRUE(client->sent.empty());
}

}  // namespace
}  // namespace zelto::tun
