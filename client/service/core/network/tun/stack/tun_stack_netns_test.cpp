// The adapter and the stack with real traffic: the test lives in a namespace of its own, where the
// kernel routes every address through the adapter, and its sockets are the clients. A handler that echoes
// stands where the relay will stand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/service/core/network/tun/stack/syn_ack.h"
#include "client/service/core/network/tun/stack/tcp_conn.h"
#include "client/service/core/network/tun/stack/testing/running_lwip.h"
#include "client/service/core/network/tun/stack/testing/stack_netns_fixture.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "client/service/core/network/tun/stack/udp_flow.h"
#include "tests/support/netns_fixture.h"
#include "tests/support/test_support.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using testing::Ip;
using testing::ScopedNetns;
using testing::ScopedNetnsEntry;

// Everything the peer sends until its FIN; nothing on a reset or a time-out.
std::optional<std::string> ReadToEnd(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0) {
      ADD_FAILURE() << "recv: " << std::strerror(errno);
      return std::nullopt;
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// Context switches so far of this process's thread named `name` (the first one); -1 when there is none.
long ThreadSwitches(const std::string& name) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (!std::getline(comm, line) || line != name) continue;
    std::ifstream status(task.path() / "status");
    long switches = 0;
    for (std::string field; status >> field;) {
      long value = 0;
      if ((field == "voluntary_ctxt_switches:" || field == "nonvoluntary_ctxt_switches:") && status >> value)
        switches += value;
    }
    return switches;
  }
  return -1;
}

// Reads every connection but acknowledges nothing until Release: what the client can send meanwhile is
// bounded by the stack's receive window.
class HoldingHandler : public FlowHandler {
 public:
  explicit HoldingHandler(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  void HandleTcp(std::shared_ptr<TcpConn> conn) override {
    asio::co_spawn(executor_, Drain(std::move(conn)), asio::detached);
  }
  void HandleUdp(std::shared_ptr<UdpFlow> flow) override { flow->Close(); }
  std::size_t Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    if (auto conn = conn_.lock()) conn->Acknowledge(std::exchange(held_, 0));
  }

 private:
  asio::awaitable<void> Drain(std::shared_ptr<TcpConn> conn) {
    std::vector<std::byte> buffer(16 * 1024);
    for (;;) {
      auto n = co_await conn->Read(buffer);
      if (!n.ok() || *n == 0) break;
      std::lock_guard lock(mu_);
      conn_ = conn;
      received_ += *n;
      if (released_) {
        conn->Acknowledge(*n);
      } else {
        held_ += *n;
      }
    }
    conn->Close();
  }
  asio::any_io_executor executor_;
  std::mutex mu_;
  // Weak: the stack holds this handler and the connection holds the stack.
  std::weak_ptr<TcpConn> conn_;
  std::size_t received_ = 0;
  std::size_t held_ = 0;
  bool released_ = false;
};

class TunStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inside_.emplace(ns_);
    Ip({"-n", ns_.name(), "link", "set", "lo", "up"});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    capture_.reset();
    work_.reset();
    for (auto& t : threads_) t.join();
    inside_.reset();
  }

  // Starts capture on the adapter `name` and routes every address of the namespace through it, as the
  // route layer will.
  // The flows run on `executor`, by default the two threads of io_.
  void Start(const std::string& name = kDeviceName,
             std::chrono::milliseconds destroy_wait = std::chrono::seconds(5),
             std::shared_ptr<FlowHandler> handler = nullptr, asio::any_io_executor executor = {}) {
    if (!executor) executor = io_.get_executor();
    handler_ = std::make_shared<EchoHandler>(executor);
    capture_.emplace(name, destroy_wait);
    ASSERT_TRUE(capture_->startTunDevice(executor, handler ? handler : handler_).ok());
    RouteThroughAdapter(ns_.name(), capture_->DeviceName());
  }

  RunningLwip lwip_;
  ScopedNetns ns_{"ztun"};
  std::optional<ScopedNetnsEntry> inside_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<EchoHandler> handler_;
  std::optional<TunCapture> capture_;
};

struct Target {
  const char* address;
  std::uint16_t port;
};
constexpr Target kTargets[] = {
    {"203.0.113.5", 8080}, {"198.51.100.7", 443}, {"2001:db8::5", 8080}, {"2001:db8:ffff::9", 53}};

TEST_F(TunStackTest, ConnectionsAndFlowsCarryTheOriginalDestination) {
  Start();
  for (const auto& target : kTargets) {
    const auto address = asio::ip::make_address(target.address);
    const SockAddr to(address, target.port);
    const std::string message = std::string("hello ") + target.address;

    Socket tcp(address, SOCK_STREAM);
    ASSERT_EQ(::connect(tcp.fd(), to.get(), to.len), 0) << target.address << ": " << std::strerror(errno);
    ASSERT_TRUE(SendAll(tcp.fd(), message.data(), message.size()));
    ::shutdown(tcp.fd(), SHUT_WR);
    EXPECT_EQ(ReadToEnd(tcp.fd()), message) << target.address;
    const auto tcp_source = LocalEndpoint(tcp.fd());

    Socket udp(address, SOCK_DGRAM);
    ASSERT_EQ(::connect(udp.fd(), to.get(), to.len), 0);  // picks the source address getsockname reports
    ASSERT_EQ(::send(udp.fd(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    char reply[256];
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n =
        ::recvfrom(udp.fd(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
    ASSERT_EQ(std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), message)
        << target.address;
    // The reply comes from the address and port the client sent to.
    EXPECT_EQ(from_len, to.len);
    EXPECT_EQ(std::memcmp(&from, &to.storage, to.len), 0) << target.address;
    const auto udp_source = LocalEndpoint(udp.fd());

    const auto flows = handler_->Flows();
    ASSERT_GE(flows.size(), 2u);
    const FlowDescription& tcp_flow = flows[flows.size() - 2];
    const FlowDescription& udp_flow = flows.back();
    EXPECT_EQ(tcp_flow.network, Network::kTcp);
    EXPECT_EQ(udp_flow.network, Network::kUdp);
    for (const auto& [flow, source] : {std::pair(tcp_flow, tcp_source), std::pair(udp_flow, udp_source)}) {
      EXPECT_EQ(flow.destination, address) << target.address;
      EXPECT_EQ(flow.destination_port, target.port) << target.address;
      EXPECT_EQ(flow.source, source.first) << target.address;
      EXPECT_EQ(flow.source_port, source.second) << target.address;
    }
  }
}

// Answers the datagrams that start with "hit" on the spot and lets every other go to its flow (which
// echoes it); remembers the threads it answered on.
class InPlaceHandler final : public EchoHandler {
 public:
  using EchoHandler::EchoHandler;
  std::optional<std::vector<std::byte>> AnswerUdpInPlace(const FlowDescription&,
                                                         std::span<const std::byte> datagram) override {
    const std::string text(reinterpret_cast<const char*>(datagram.data()), datagram.size());
    if (text.rfind("hit", 0) != 0) return std::nullopt;
    {
      std::lock_guard lock(mu_);
      answered_on_.push_back(std::this_thread::get_id());
    }
    const std::string reply = "answer to " + text;
    const auto* bytes = reinterpret_cast<const std::byte*>(reply.data());
    return std::vector<std::byte>(bytes, bytes + reply.size());
  }
  std::vector<std::thread::id> AnsweredOn() {
    std::lock_guard lock(mu_);
    return answered_on_;
  }

 private:
  std::mutex mu_;
  std::vector<std::thread::id> answered_on_;
};

// A datagram to a name server's port that the handler answers at once goes back from the thread that
// read it, with no flow and no trip through the flows' executor; the rest of that traffic takes its flow.
TEST_F(TunStackTest, NameServerDatagramsAnsweredInPlaceNeedNoFlow) {
  auto handler = std::make_shared<InPlaceHandler>(io_.get_executor());
  Start(kDeviceName, std::chrono::seconds(5), handler);
  const auto address = asio::ip::make_address("203.0.113.53");
  const SockAddr to(address, 53);
  Socket udp(address, SOCK_DGRAM);
  ASSERT_EQ(::connect(udp.fd(), to.get(), to.len), 0);
  auto exchange = [&udp](const std::string& message) {
    EXPECT_EQ(::send(udp.fd(), message.data(), message.size(), 0), static_cast<ssize_t>(message.size()));
    char reply[256];
    const ssize_t n = ::recv(udp.fd(), reply, sizeof reply, 0);
    return std::string(reply, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
  };
  EXPECT_EQ(exchange("hit one"), "answer to hit one");
  EXPECT_EQ(exchange("hit two"), "answer to hit two");
  EXPECT_TRUE(handler->Flows().empty());
  const std::vector<std::thread::id> answered_on = handler->AnsweredOn();
  ASSERT_EQ(answered_on.size(), 2u);
  for (const std::thread::id id : answered_on) {
    for (const std::thread& flow_thread : threads_) EXPECT_NE(id, flow_thread.get_id());
  }

  EXPECT_EQ(exchange("miss"), "miss");
  EXPECT_EQ(handler->Flows().size(), 1u);
}

std::string Hex(const unsigned char* data, unsigned len) {
  std::string out;
  char byte[3];
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", data[i]);
    out += byte;
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(const void* data, std::size_t len) { EVP_DigestUpdate(ctx_, data, len); }
  std::string Hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx_, digest, &len);
    return zelto::tun::Hex(digest, len);
  }

 private:
  EVP_MD_CTX* ctx_;
};

TEST_F(TunStackTest, BulkDataBothWaysArrivesIntact) {
  Start();
  constexpr std::size_t kBytes = 20 * 1024 * 1024;
  for (const char* target : {"203.0.113.9", "2001:db8::9"}) {
    const auto address = asio::ip::make_address(target);
    const SockAddr to(address, 5201);
    Socket client(address, SOCK_STREAM);
    ASSERT_EQ(::connect(client.fd(), to.get(), to.len), 0) << target;

    std::string sent_hash;
    std::thread writer([&] {
      std::mt19937_64 random(42);
      std::vector<std::uint64_t> chunk(8192);
      Sha256 hash;
      for (std::size_t done = 0; done < kBytes; done += chunk.size() * 8) {
        for (auto& word : chunk) word = random();
        hash.Add(chunk.data(), chunk.size() * 8);
        if (!SendAll(client.fd(), chunk.data(), chunk.size() * 8)) break;
      }
      ::shutdown(client.fd(), SHUT_WR);
      sent_hash = hash.Hex();
    });
    Sha256 received_hash;
    std::size_t received = 0;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      const ssize_t n = ::recv(client.fd(), buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received_hash.Add(buffer.data(), static_cast<std::size_t>(n));
      received += static_cast<std::size_t>(n);
    }
    writer.join();
    EXPECT_EQ(received, kBytes) << target;
    EXPECT_EQ(received_hash.Hex(), sent_hash) << target;
  }
}

// Small answers leave from the relay's own thread while the stack thread sleeps, large ones through the
// stack thread: both kinds, from two network threads at once and beside a bulk transfer, stay whole and in
// order.
TEST_F(TunStackTest, SmallExchangesStayInOrderBesideBulkTraffic) {
  Start();
  const auto address = asio::ip::make_address("203.0.113.9");
  const SockAddr to(address, 7);
  Socket bulk(address, SOCK_STREAM);
  ASSERT_EQ(::connect(bulk.fd(), to.get(), to.len), 0);
  std::thread bulk_traffic([&] {
    std::vector<char> chunk(256 * 1024, 'b');
    std::thread reader([&] { (void)ReadToEnd(bulk.fd()); });
    for (int i = 0; i < 40 && SendAll(bulk.fd(), chunk.data(), chunk.size()); ++i) {
    }
    ::shutdown(bulk.fd(), SHUT_WR);
    reader.join();
  });
  const auto exchanges = [&](int seed) {
    Socket client(address, SOCK_STREAM);
    if (::connect(client.fd(), to.get(), to.len) != 0) return std::string("connect failed");
    const int one = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::mt19937 random(static_cast<unsigned>(seed));
    std::string request, answer;
    for (int i = 0; i < 500; ++i) {
      // Mostly small, now and then more than a command runs in place for.
      const std::size_t size = i % 50 == 49 ? 64 * 1024 : 1 + random() % 4096;
      request.resize(size);
      for (char& c : request) c = static_cast<char>('a' + random() % 26);
      if (!SendAll(client.fd(), request.data(), request.size())) return std::string("send failed");
      answer.resize(size);
      for (std::size_t got = 0; got < size;) {
        const ssize_t n = ::recv(client.fd(), answer.data() + got, size - got, 0);
        if (n <= 0) return "answer " + std::to_string(i) + " cut short";
        got += static_cast<std::size_t>(n);
      }
      if (answer != request) return "answer " + std::to_string(i) + " differs";
    }
    return std::string();
  };
  std::string second_result;
  std::thread second([&] { second_result = exchanges(2); });
  EXPECT_EQ(exchanges(1), "");
  second.join();
  EXPECT_EQ(second_result, "");
  bulk_traffic.join();
}

// Requests and answers with pauses between them come sparsely: the network thread reads them itself and
// the stack thread sleeps through them. A transfer takes the adapter back to the stack thread for its
// batches, and the exchanges after it go on whole, read by the network thread again. The flows run on
// one network thread, as in the service.
TEST_F(TunStackTest, SparseExchangesLeaveTheStackThreadAsleep) {
  asio::io_context network;
  auto work = asio::make_work_guard(network);
  std::thread network_thread([&] { network.run(); });
  const auto stop_network = [&] {
    capture_.reset();
    work.reset();
    network_thread.join();
  };
  Start(kDeviceName, std::chrono::seconds(5), nullptr, network.get_executor());
  const auto address = asio::ip::make_address("203.0.113.9");
  const SockAddr to(address, 7);
  Socket client(address, SOCK_STREAM);
  ASSERT_EQ(::connect(client.fd(), to.get(), to.len), 0);
  const int one = 1;
  ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto exchanges = [&](int count) {
    std::string request(64, 'x'), answer(64, '\0');
    for (int i = 0; i < count; ++i) {
      request[0] = static_cast<char>('a' + i % 26);
      if (!SendAll(client.fd(), request.data(), request.size())) return std::string("send failed");
      for (std::size_t got = 0; got < answer.size();) {
        const ssize_t n = ::recv(client.fd(), answer.data() + got, answer.size() - got, 0);
        if (n <= 0) return "answer " + std::to_string(i) + " cut short";
        got += static_cast<std::size_t>(n);
      }
      if (answer != request) return "answer " + std::to_string(i) + " differs";
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::string();
  };
  // Each round: a few exchanges hand the adapter over, then the stack thread sleeps through the rest.
  const auto sparse_round = [&] {
    ASSERT_EQ(exchanges(20), "");
    const long before = ThreadSwitches("tcpip-stack");
    ASSERT_GE(before, 0);
    ASSERT_EQ(exchanges(200), "");
    EXPECT_LT(ThreadSwitches("tcpip-stack") - before, 50) << "woken for sparse packets";
  };
  sparse_round();

  Socket bulk(address, SOCK_STREAM);
  ASSERT_EQ(::connect(bulk.fd(), to.get(), to.len), 0);
  std::string sent(8 * 1024 * 1024, '\0');
  std::mt19937 random(7);
  for (char& c : sent) c = static_cast<char>(random());
  std::optional<std::string> echoed;
  std::thread reader([&] { echoed = ReadToEnd(bulk.fd()); });
  ASSERT_TRUE(SendAll(bulk.fd(), sent.data(), sent.size()));
  ::shutdown(bulk.fd(), SHUT_WR);
  reader.join();
  ASSERT_TRUE(echoed.has_value());
  EXPECT_TRUE(*echoed == sent) << "the transfer came back changed (" << echoed->size() << " bytes)";

  sparse_round();
  stop_network();
}

TEST_F(TunStackTest, FragmentedDatagramsAreReassembled) {
  Start();
  struct Case {
    const char* target;
    std::size_t size;
  };
  // 65,507 and 65,487 bytes fill an IPv4 and an IPv6 packet of 65,535 bytes.
  for (const Case c : {Case{"192.0.2.99", 1400}, Case{"192.0.2.99", 30000}, Case{"192.0.2.99", 65507},
                       Case{"2001:db8::99", 30000}, Case{"2001:db8::99", 65487}}) {
    const auto address = asio::ip::make_address(c.target);
    const SockAddr to(address, 5353);
    Socket udp(address, SOCK_DGRAM);
    std::vector<char> datagram(c.size);
    for (std::size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<char>(i * 31 + c.size);
    ASSERT_EQ(::sendto(udp.fd(), datagram.data(), datagram.size(), 0, to.get(), to.len),
              static_cast<ssize_t>(c.size))
        << c.target << " " << c.size << ": " << std::strerror(errno);
    std::vector<char> reply(70000);
    const ssize_t n = ::recv(udp.fd(), reply.data(), reply.size(), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(c.size)) << c.target << " " << c.size;
    reply.resize(c.size);
    EXPECT_EQ(reply, datagram) << c.target << " " << c.size;
  }
}

TEST_F(TunStackTest, ReportsTheNameTheAdapterWasGiven) {
  Start("zt%d");
  const std::string name = capture_->DeviceName();
  EXPECT_NE(name, "zt%d");
  EXPECT_EQ(name.rfind("zt", 0), 0u);
  EXPECT_NE(if_nametoindex(name.c_str()), 0u);
  // The kernel's view, read back with ip: MTU, state and the adapter type as the alias.
  const std::string command = "ip -n " + ns_.name() + " -j link show dev " + name;
  std::string json;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) json.append(buffer, n);
    ::pclose(pipe);
  }
  EXPECT_NE(json.find("\"mtu\":1350"), std::string::npos) << json;
  EXPECT_NE(json.find("\"ifalias\":\"Zelto VPN\""), std::string::npos) << json;
  EXPECT_NE(json.find("UP"), std::string::npos) << json;
  capture_->stopTunDevice();
  EXPECT_EQ(if_nametoindex(name.c_str()), 0u);
  EXPECT_EQ(capture_->DeviceName(), name);  // the name survives the stop
}

TEST_F(TunStackTest, StartStopCyclesWithOpenConnections) {
  constexpr int kCycles = 20;
  constexpr int kConnections = 50;
  // The io_context's reactor (an epoll, an eventfd and a timerfd) comes with its first timer or descriptor,
  // and the stack's network side opens one in whichever cycle its traffic first comes sparsely: up before
  // the count.
  const asio::steady_timer reactor_up(io_);
  int descriptors_after_first = 0;
  for (int cycle = 0; cycle < kCycles; ++cycle) {
    Start();
    std::vector<std::unique_ptr<Socket>> open;
    for (int i = 0; i < kConnections; ++i) {
      const auto address = asio::ip::make_address(i % 2 == 0 ? "198.51.100.20" : "2001:db8::20");
      const SockAddr to(address, static_cast<std::uint16_t>(7000 + i));
      auto socket = std::make_unique<Socket>(address, i % 5 == 0 ? SOCK_DGRAM : SOCK_STREAM);
      ASSERT_EQ(::connect(socket->fd(), to.get(), to.len), 0) << cycle << "/" << i;
      const char ping = 'x';
      ASSERT_EQ(::send(socket->fd(), &ping, 1, MSG_NOSIGNAL), 1);
      char pong = 0;
      ASSERT_EQ(::recv(socket->fd(), &pong, 1, 0), 1) << cycle << "/" << i;  // accepted and echoing
      open.push_back(std::move(socket));
    }
    capture_->stopTunDevice();
    EXPECT_EQ(if_nametoindex(kDeviceName), 0u) << "adapter still present after stop, cycle " << cycle;
    capture_.reset();
    open.clear();
    if (cycle == 0) descriptors_after_first = testing::OpenDescriptors();
  }
  EXPECT_EQ(testing::OpenDescriptors(), descriptors_after_first);
}

TEST_F(TunStackTest, AnswersEchoRequestsForAnyAddress) {
  Start();
  ns_.Sysctl("net/ipv4/ping_group_range", "0 0");  // unprivileged ICMP sockets for the test's group
  for (const char* target : {"203.0.113.77", "2001:db8::77"}) {
    const auto address = asio::ip::make_address(target);
    const SockAddr to(address, 0);
    const bool v4 = address.is_v4();
    const int fd =
        v4 ? ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) : ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_ICMPV6);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    Socket owner(fd);
    // Type, code, checksum and identifier are the kernel's; the sequence number and payload are ours.
    const unsigned char request[] = {
        static_cast<unsigned char>(v4 ? 8 : 128), 0, 0, 0, 0, 0, 0, 7, 'z', 'e', 'l', 't', 'o'};
    ASSERT_EQ(::sendto(fd, request, sizeof request, 0, to.get(), to.len),
              static_cast<ssize_t>(sizeof request))
        << target << ": " << std::strerror(errno);
    unsigned char reply[64];
    const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof request)) << target;
    EXPECT_EQ(reply[0], v4 ? 0 : 129) << target;
    EXPECT_EQ(std::memcmp(reply + 6, request + 6, sizeof request - 6), 0) << target;
  }
}

// A stop that gives up waiting for the stack still leaves no adapter behind: the stack's own thread
// closes it once the reader has ended.
TEST_F(TunStackTest, AbandonedStackStillClosesTheAdapter) {
  Start(kDeviceName, std::chrono::milliseconds(0));
  {
    const auto address = asio::ip::make_address("198.51.100.30");
    const SockAddr to(address, 9000);
    Socket client(address, SOCK_STREAM);
    ASSERT_EQ(::connect(client.fd(), to.get(), to.len), 0);
    capture_->stopTunDevice();
    EXPECT_FALSE(capture_->HasDevice());
  }
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {  // bounded: 5 s
    gone = if_nametoindex(kDeviceName) == 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// Reads a connection to its end and acknowledges what it read only then, or never, before closing.
class AckAtEndHandler : public FlowHandler {
 public:
  AckAtEndHandler(asio::any_io_executor executor, bool acknowledge)
      : executor_(std::move(executor)), acknowledge_(acknowledge) {}
  void HandleTcp(std::shared_ptr<TcpConn> conn) override {
    asio::co_spawn(executor_, Drain(std::move(conn)), asio::detached);
  }
  void HandleUdp(std::shared_ptr<UdpFlow> flow) override { flow->Close(); }

 private:
  asio::awaitable<void> Drain(std::shared_ptr<TcpConn> conn) {
    std::vector<std::byte> buffer(16 * 1024);
    std::size_t received = 0;
    for (;;) {
      auto n = co_await conn->Read(buffer);
      if (!n.ok() || *n == 0) break;
      received += *n;
    }
    if (acknowledge_) conn->Acknowledge(received);
    conn->Close();
  }
  asio::any_io_executor executor_;
  const bool acknowledge_;
};

// A close after everything was acknowledged ends cleanly whatever the FIN left of the window (65,534
// bytes leave exactly lwIP's 65,535); a close with bytes unacknowledged resets, as data left unread
// must.
TEST_F(TunStackTest, CloseResetsOnlyWithBytesUnacknowledged) {
  struct Case {
    std::size_t bytes;
    bool acknowledge;
  };
  for (const Case c :
       {Case{1, true}, Case{65534, true}, Case{65535, true}, Case{131069, true}, Case{65534, false}}) {
    Start(kDeviceName, std::chrono::seconds(5),
          std::make_shared<AckAtEndHandler>(io_.get_executor(), c.acknowledge));
    const auto address = asio::ip::make_address("203.0.113.41");
    const SockAddr to(address, 6001);
    Socket client(address, SOCK_STREAM);
    ASSERT_EQ(::connect(client.fd(), to.get(), to.len), 0);
    const std::vector<char> data(c.bytes, 'c');
    ASSERT_TRUE(SendAll(client.fd(), data.data(), data.size())) << c.bytes;
    ::shutdown(client.fd(), SHUT_WR);
    char byte = 0;
    const ssize_t n = ::recv(client.fd(), &byte, 1, 0);
    if (c.acknowledge) {
      EXPECT_EQ(n, 0) << c.bytes << ": " << std::strerror(errno);
    } else {
      EXPECT_EQ(n, -1) << c.bytes;
      EXPECT_EQ(errno, ECONNRESET) << c.bytes;
    }
    capture_.reset();
  }
}

// Until the receiver acknowledges, the client gets no further than the receive window (scaled by the
// shift the stack announces); acknowledging lets everything through.
TEST_F(TunStackTest, UnacknowledgedBytesHoldTheClientBack) {
  auto holding = std::make_shared<HoldingHandler>(io_.get_executor());
  Start(kDeviceName, std::chrono::seconds(5), holding);
  constexpr std::size_t kBytes = 4 << 20;
  constexpr std::size_t kWindow = std::size_t{0xffff} << kReceiveWindowShift;
  const auto address = asio::ip::make_address("203.0.113.40");
  const SockAddr to(address, 6000);
  Socket client(address, SOCK_STREAM);
  const int small = 4096;
  setsockopt(client.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(::connect(client.fd(), to.get(), to.len), 0);
  std::atomic<bool> all_sent = false;
  std::thread writer([&] {
    const std::vector<char> data(kBytes, 'b');
    all_sent = SendAll(client.fd(), data.data(), data.size());
  });
  auto wait_for = [&](std::size_t bytes) {
    for (int i = 0; i < 1000 && holding->Received() < bytes; ++i) {  // bounded: 10 s
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  };
  wait_for(kWindow - 64 * 1024);  // most of the window
  EXPECT_GE(holding->Received(), kWindow - 64 * 1024);
  EXPECT_LE(holding->Received(), kWindow) << "more than the receive window went unacknowledged";
  EXPECT_FALSE(all_sent);
  holding->Release();
  writer.join();
  EXPECT_TRUE(all_sent);
  wait_for(kBytes);
  EXPECT_EQ(holding->Received(), kBytes);
}

// The handshake as the client sees it: the stack's window scale, not lwIP's build's, and segments of
// the link's size (1350 bytes) for the client to send.
TEST_F(TunStackTest, HandshakeAnnouncesTheStacksWindowScale) {
  Start();
  struct Case {
    const char* target;
    unsigned mss;
  };
  for (const Case c : {Case{"203.0.113.42", 1310}, Case{"2001:db8::42", 1290}}) {
    const auto address = asio::ip::make_address(c.target);
    const SockAddr to(address, 6002);
    Socket client(address, SOCK_STREAM);
    ASSERT_EQ(::connect(client.fd(), to.get(), to.len), 0) << c.target;
    tcp_info info{};
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(client.fd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0) << c.target;
    EXPECT_EQ(info.tcpi_snd_wscale, kReceiveWindowShift) << c.target;
    EXPECT_EQ(info.tcpi_snd_mss, c.mss) << c.target;
  }
}

}  // namespace
}  // namespace zelto::tun
