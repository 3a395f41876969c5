// The dispatcher behind the real adapter and stack: a client namespace whose traffic the split routes
// send into the adapter, with a veth uplink to a peer namespace that runs an echo server. A DIRECT flow
// must leave by the uplink and come back intact; a REJECT flow must be refused.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/core/network/tun/dial/testing/installed_dialer.h"
#include "client/service/core/network/tun/dispatch/relay.h"
#include "client/service/core/network/tun/dispatch/splited_proxy.h"
#include "client/service/core/network/tun/dispatch/testing/fake_dispatcher_neighbours.h"
#include "client/service/core/network/tun/stack/testing/running_lwip.h"
#include "client/service/core/network/tun/stack/testing/stack_netns_fixture.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "tests/support/netns_network.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using ::zelto::testing::Ip;
using ::zelto::testing::RunInNetns;
using ::zelto::testing::ScopedNetns;
using ::zelto::testing::ScopedNetnsEntry;

// The one port that both the echo listener and the rejected destination use.
constexpr std::uint16_t kPort = 7000;
constexpr char kEchoHost[] = "198.51.100.10";      // DIRECT, served by the peer (on its lo)
constexpr char kRejectedHost[] = "198.51.100.66";  // REJECT

// Two namespaces joined by a veth. The test body runs inside the client one. Its relay sends
// kRejectedHost to REJECT and every other address DIRECT through a dialer pinned to cl0.
class DispatcherNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    ::zelto::testing::AddVethUplink(
        client_, peer_, {"cl0", "203.0.113.2/24", "203.0.113.1", "up0", "203.0.113.1/24", "", "", "", 0});
    // Once the split routes point into the adapter, replies from the echo address arrive on cl0
    // while the route back to it leads elsewhere. Reverse-path filtering would drop them.
    client_.Sysctl("net/ipv4/conf/all/rp_filter", "0");
    Ip({"-n", peer_.name(), "addr", "add", "198.51.100.10/32", "dev", "lo"});
    // Must come before if_nametoindex("cl0"), which resolves only inside the client namespace.
    inside_.emplace(client_);
    Ip({"-n", client_.name(), "link", "set", "lo", "up"});
    // Without this pin, a DIRECT flow's socket would follow the split routes back into the
    // adapter. peer_saw checks that it does not.
    dialer_.dialer().SetInterface("cl0", static_cast<int32_t>(if_nametoindex("cl0")));
    // These threads stay in io_.run() until TearDown resets work_.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });

    SplitedProxyDeps deps = DefaultSplitedProxyDeps();
    deps.match = [](std::string_view address) {
      return address == kRejectedHost ? rule::Target::Reject : rule::Target::Direct;
    };
    deps.breaker = &breaker_;
    // A no-op here: the FakeTunnel is never chosen, because match answers only Reject or Direct.
    deps.initDNSDialer = [](const std::shared_ptr<TunnelProxy>&) {};
    relay_->SetDialer(std::make_shared<SplitedProxy>(std::make_shared<testing::FakeTunnel>("tunnel"), deps));
    ASSERT_TRUE(capture_.startTunDevice(io_.get_executor(), relay_).ok());
    // Routing changes come last, once the device they name exists.
    RouteThroughAdapter(client_.name(), capture_.DeviceName());
  }
  // Stops new flows first, then lets the I/O threads drain and join, and only then leaves the
  // client namespace.
  void TearDown() override {
    capture_.stopTunDevice();
    relay_->ClearDialer();
    work_.reset();
    for (auto& t : threads_) t.join();
    inside_.reset();
  }

  // The service's dialer and breaker, which the default dependencies reach.
  testing::InstalledDialer dialer_;
  RunningLwip lwip_;
  udpCircuitBreaker service_breaker_;
  // Installs the breaker that the default dependencies reach; deps.breaker still points the relay
  // at breaker_.
  common::Installation<udpCircuitBreaker> service_breaker_installed_{service_breaker_};
  ScopedNetns client_{"zdp"};
  ScopedNetns peer_{"zdp"};
  std::optional<ScopedNetnsEntry> inside_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  udpCircuitBreaker breaker_;
  // Declared after io_, whose executor it takes, and destroyed before it.
  std::shared_ptr<Relay> relay_ = std::make_shared<Relay>(io_.get_executor());
  TunCapture capture_;
};

// A listener of the peer on the echo address; accepting gives up after 20 s.
int PeerListener(const ScopedNetns& peer) {
  return RunInNetns(peer, [] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(kEchoHost), kPort);
    // The descriptor made inside the peer namespace stays usable from the test's own namespace.
    if (::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || ::listen(fd, 4) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  });
}

TEST_F(DispatcherNetns, DirectFlowReachesTheEchoServerIntact) {
  const int listener = PeerListener(peer_);
  ASSERT_GE(listener, 0);
  Socket listening(listener);
  std::string peer_saw;  // the client address the echo server saw
  std::thread echo([&] {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    const int fd = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (fd < 0) return;
    Socket accepted(fd);
    char text[INET_ADDRSTRLEN] = {};
    peer_saw = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    char buffer[16384];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      if (!SendAll(fd, buffer, static_cast<std::size_t>(n))) break;
    }
    ::shutdown(fd, SHUT_WR);
  });

  // 256 KiB of a position-derived pattern, so a reordered or lost segment shows up as a mismatch.
  std::string sent(256 * 1024, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 + i / 7);
  const auto address = asio::ip::make_address(kEchoHost);
  const SockAddr to(address, kPort);
  Socket client(address, SOCK_STREAM);
  ASSERT_EQ(::connect(client.fd(), to.get(), to.len), 0) << std::strerror(errno);
  // Sending runs on its own thread. Otherwise, once the echo's replies fill both directions'
  // buffers, a single-threaded SendAll would block.
  std::thread writer([&] {
    SendAll(client.fd(), sent.data(), sent.size());
    ::shutdown(client.fd(), SHUT_WR);
  });
  std::string received;
  char buffer[16384];
  // Ends at EOF. That arrives only after the client's SHUT_WR has crossed the relay and the echo
  // server has shut down its side.
  for (ssize_t n; (n = ::recv(client.fd(), buffer, sizeof buffer, 0)) > 0;) {
    received.append(buffer, static_cast<std::size_t>(n));
  }
  writer.join();
  echo.join();
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "echoed bytes differ";
  EXPECT_EQ(peer_saw, "203.0.113.2") << "the flow did not leave by the uplink";
}

// The stack accepts before the dispatcher decides, so the refusal comes as a reset.
TEST_F(DispatcherNetns, RejectedFlowIsRefused) {
  const auto address = asio::ip::make_address(kRejectedHost);
  const SockAddr to(address, kPort);
  Socket client(address, SOCK_STREAM);
  // The connect may already fail, or may succeed because the stack accepted first. Both outcomes
  // count as a refusal.
  if (::connect(client.fd(), to.get(), to.len) != 0) {
    EXPECT_TRUE(errno == ECONNREFUSED || errno == ECONNRESET) << std::strerror(errno);
    return;
  }
  const char ping[] = "ping";
  ::send(client.fd(), ping, sizeof ping, MSG_NOSIGNAL);
  char buffer[64];
  const ssize_t n = ::recv(client.fd(), buffer, sizeof buffer, 0);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(errno, ECONNRESET);
}

}  // namespace
}  // namespace zelto::tun
