// The stack's input with the real lwIP, driven through the other end of a packet socket in the adapter's
// place: a client that reuses its source port while the stack lingers in TIME_WAIT.
#include "client/service/core/network/tun/stack/packet_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/service/core/network/tun/stack/stack.h"
#include "client/service/core/network/tun/stack/stack_pass.h"
#include "client/service/core/network/tun/stack/tcp_conn.h"
#include "client/service/core/network/tun/stack/testing/running_lwip.h"
#include "client/service/core/network/tun/stack/testing/tcp_segment_fixture.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::byte>;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
constexpr std::uint16_t kServerPort = 80;
constexpr auto kWait = 10s;  // for anything the stack does at once

// Closes every connection as it is accepted: the far side closes first, as a web server does.
class ClosingHandler : public FlowHandler {
 public:
  void HandleTcp(std::shared_ptr<TcpConn> conn) override {
    conn->Close();
    std::lock_guard lock(mu_);
    ++accepted_[conn->Flow().source_port];
    changed_.notify_all();
  }
  void HandleUdp(std::shared_ptr<UdpFlow> /*flow*/) override {}

  // True once `count` connections from `client_port` have been accepted.
  bool AwaitAccepted(std::uint16_t client_port, int count) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, kWait, [&] { return accepted_[client_port] >= count; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::uint16_t, int> accepted_;
};

struct Reply {
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;
  std::uint32_t ack = 0;
};

std::uint32_t Get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<std::uint32_t>(b[at + i]);
  return v;
}

class PacketInputTest : public ::testing::Test {
 protected:
  PacketInputTest() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    const int room = 4 << 20;
    EXPECT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)), 0);
    EXPECT_EQ(::setsockopt(fds_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)), 0);
    ::fcntl(fds_[0], F_SETFL, ::fcntl(fds_[0], F_GETFL) | O_NONBLOCK);  // as the adapter's
    io_thread_ = std::thread([this] { io_.run(); });
    Stack::Options options;
    options.executor = io_.get_executor();
    options.handler = handler_;
    auto stack = Stack::Create(fds_[0], std::move(options));
    EXPECT_TRUE(stack);
    if (stack) stack_ = std::move(stack.value());
  }
  ~PacketInputTest() override {
    if (stack_) stack_->Destroy();
    work_.reset();
    io_thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  void Send(const testing::TcpFields& fields) {
    Bytes record(kVnetHeaderLen);  // no offloads: a plain packet
    const Bytes packet = testing::TcpSegment(fields);
    record.insert(record.end(), packet.begin(), packet.end());
    ASSERT_EQ(::send(fds_[1], record.data(), record.size(), 0), static_cast<ssize_t>(record.size()));
  }

  // The stack's next segment to the client's `port`, passing over those to other ports (retransmissions
  // of the connections of other cases).
  std::optional<Reply> Next(int version, std::uint16_t port) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    Bytes record(70000);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd readable{fds_[1], POLLIN, 0};
      if (::poll(&readable, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fds_[1], record.data(), record.size(), MSG_DONTWAIT);
      if (n <= 0) continue;
      const Bytes packet(record.begin() + kVnetHeaderLen, record.begin() + n);
      const std::size_t t = version == 4 ? 20 : 40;
      if (packet.size() < t + 20 || static_cast<int>(packet[0]) >> 4 != version) continue;
      if ((static_cast<unsigned>(packet[t + 2]) << 8 | static_cast<unsigned>(packet[t + 3])) != port)
        continue;
      return Reply{static_cast<std::uint8_t>(packet[t + 13]), Get32(packet, t + 4), Get32(packet, t + 8)};
    }
    return std::nullopt;
  }

  // A connection from `port` with the initial sequence number `isn`, made and accepted: the server's
  // initial sequence number.
  std::uint32_t Connect(int version, std::uint16_t port, std::uint32_t isn, int accepted) {
    const testing::TcpFields from{.version = version, .source_port = port, .destination_port = kServerPort};
    auto with = [from](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
      testing::TcpFields fields = from;
      fields.seq = seq;
      fields.ack = ack;
      fields.flags = flags;
      return fields;
    };
    Send(with(isn, 0, kSyn));
    const auto syn_ack = Next(version, port);
    if (!syn_ack) {
      ADD_FAILURE() << "no answer to the SYN";
      return 0;
    }
    if ((syn_ack->flags & (kSyn | kAck | kRst)) != (kSyn | kAck) || syn_ack->ack != isn + 1) {
      ADD_FAILURE() << "the SYN of " << isn << " answered by flags " << int{syn_ack->flags}
                    << " acknowledging " << syn_ack->ack;
      return 0;
    }
    Send(with(isn + 1, syn_ack->seq + 1, kAck));
    EXPECT_TRUE(handler_->AwaitAccepted(port, accepted)) << "not accepted";
    return syn_ack->seq;
  }

  // The server's FIN of the connection above answered by the client's: the stack lingers in TIME_WAIT.
  void FinishClose(int version, std::uint16_t port, std::uint32_t isn, std::uint32_t server_isn) {
    const auto fin = Next(version, port);
    ASSERT_TRUE(fin);
    ASSERT_EQ(fin->flags & kFin, kFin) << int{fin->flags};
    Send({.version = version,
          .source_port = port,
          .destination_port = kServerPort,
          .seq = isn + 1,
          .ack = server_isn + 2,
          .flags = kFin | kAck});
    const auto last_ack = Next(version, port);
    ASSERT_TRUE(last_ack);
    EXPECT_EQ(last_ack->ack, isn + 2);
  }

  static bool InTimeWait(std::uint16_t port) {
    CoreLock lock;
    for (const tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
      if (pcb->remote_port == port) return true;
    }
    return false;
  }

  // lwIP's TCP timer as its thread runs it every TCP_TMR_INTERVAL, for `time` at once.
  static void AdvanceTimers(std::chrono::milliseconds time) {
    for (auto t = 0ms; t < time; t += std::chrono::milliseconds(TCP_TMR_INTERVAL)) {
      CoreLock lock;
      tcp_tmr();
    }
  }

  RunningLwip lwip_;
  int fds_[2] = {-1, -1};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_{
      io_.get_executor()};
  std::thread io_thread_;
  std::shared_ptr<ClosingHandler> handler_ = std::make_shared<ClosingHandler>();
  std::unique_ptr<Stack> stack_;
};

// A client reuses its source port after the stack, which closed first, has lingered in TIME_WAIT for a
// while: each SYN starts a new connection at once, whether its sequence number lies far beyond the old
// window (as a client's next initial number does) or inside it.
TEST_F(PacketInputTest, ASourcePortReusedDuringTimeWaitConnectsAtOnce) {
  struct Case {
    int version;
    std::chrono::milliseconds into_time_wait;
    std::uint32_t next_isn_after;  // the new SYN's sequence number, after the old one's
  };
  constexpr std::uint32_t kBeyondWindow = 0x01000000, kInWindow = 100;
  const Case cases[] = {{4, 0ms, kBeyondWindow},     {4, 1000ms, kBeyondWindow}, {4, 30000ms, kBeyondWindow},
                        {4, 0ms, kInWindow},         {6, 0ms, kBeyondWindow},    {6, 1000ms, kBeyondWindow},
                        {6, 30000ms, kBeyondWindow}, {6, 0ms, kInWindow}};
  ASSERT_TRUE(stack_);
  std::uint16_t port = 40000;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "IPv" << c.version << " after " << c.into_time_wait.count()
                                      << " ms, sequence +" << c.next_isn_after);
    ++port;
    const std::uint32_t isn = 1000u * port;
    const std::uint32_t server_isn = Connect(c.version, port, isn, 1);
    FinishClose(c.version, port, isn, server_isn);
    AdvanceTimers(c.into_time_wait);
    ASSERT_TRUE(InTimeWait(port)) << "the old connection no longer lingers";

    Connect(c.version, port, isn + c.next_isn_after, 2);
    EXPECT_FALSE(InTimeWait(port));
  }
}

}  // namespace
}  // namespace zelto::tun
