// The capture package on a real kernel, in a client namespace of its own with a veth uplink and a resolver
// file of its own: Start makes "wintun777" the default path and relays its flows to the tunnel, Pause and
// Resume take the routes away and back, Stop leaves the namespace as it found it. `ip` is the oracle.
#include <gtest/gtest.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/manager_config.h"
#include "client/service/core/dns/rule_routes.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/core/network/tun/dispatch/testing/fake_dispatcher_neighbours.h"
#include "client/service/core/network/tun/dispatch/udp_breaker.h"
#include "client/service/core/network/tun/stack/testing/running_lwip.h"
#include "client/service/core/network/tun/stack/testing/stack_netns_fixture.h"
#include "client/service/core/route/default_routes.h"
#include "tests/support/netns_network.h"
#include "tests/support/test_support.h"

namespace zelto::network {
namespace {

using testing::CaptureProgram;
using testing::IpJson;
using testing::ReadFileBytes;

constexpr const char* kOriginalResolvConf = "nameserver 192.0.2.53\n";

// Hands every TCP flow a stream that says "hello" and ends; remembers the destinations.
class GreetingTunnel final : public tun::TunnelProxy {
 public:
  boost::asio::awaitable<common::Result<std::shared_ptr<tun::Stream>>> DialContext(
      tun::Deadline, tun::FlowDescription flow) override {
    {
      std::lock_guard lock(mu_);
      dialed_.push_back(tun::DestinationText(flow));
    }
    std::shared_ptr<tun::Stream> stream =
        std::make_shared<tun::testing::FakeStream>("tunnel", std::vector<std::string>{"hello"});
    co_return stream;
  }
  boost::asio::awaitable<common::Result<std::shared_ptr<tun::PacketConn>>> DialUDP(
      tun::FlowDescription) override {
    co_return common::Error("no UDP here");
  }
  std::vector<std::string> Dialed() {
    std::lock_guard lock(mu_);
    return dialed_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dialed_;
};

struct NamespaceState {
  std::string routes;
  std::string routes6;
  std::string resolv_conf;
  bool operator==(const NamespaceState&) const = default;
};

NamespaceState Snapshot() {
  return {CaptureProgram({"ip", "route"}), CaptureProgram({"ip", "-6", "route"}),
          ReadFileBytes("/etc/resolv.conf")};
}

std::string RouteDevice(std::vector<std::string> args) {
  return IpJson(std::move(args)).at(0).value("dev", "");
}

// What a client of the namespace reads from a TCP connection to 192.0.2.77:80 (empty when refused).
std::string ReadFromCapturedConnection() {
  const auto address = boost::asio::ip::make_address("192.0.2.77");
  tun::Socket socket(address, SOCK_STREAM);
  const tun::SockAddr target(address, 80);
  if (connect(socket.fd(), target.get(), target.len) != 0) return "";
  std::string got;
  char buffer[64];
  for (ssize_t n; (n = recv(socket.fd(), buffer, sizeof buffer, 0)) > 0;) got.append(buffer, n);
  return got;
}

class CapturePackageNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AddVethUplink(client_, upstream_, testing::DocumentationUplink());
    testing::WriteFileBytes(folder_.path() / "resolv.conf", kOriginalResolvConf);
    ASSERT_TRUE(common::Init((folder_.path() / "data").string()).ok());
  }

  testing::ScopedTempDir folder_;
  testing::ScopedEnv program_data_{"ProgramData", folder_.path().string()};
  // No systemd-resolved here: the resolver file is the DNS backend.
  testing::ScopedEnv no_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelto-test-bus"};
  testing::ScopedNetns client_{"zcp"};
  testing::ScopedNetns upstream_{"zcp"};
};

// The service's modules a package with the default dependencies reaches, built as start-up builds them.
struct ServiceModules {
  ServiceModules() {
    dialer.Emplace();
    udp_breaker.Emplace();
    routes.Emplace(route::PlatformNetworkOperations());
    dns.Emplace(dns::DefaultManagerConfig(), dns::RuleSetRoutes(), dns_pools.threads());
  }
  common::OwnedModule<tun::BoundDialer> dialer;
  common::OwnedModule<tun::udpCircuitBreaker> udp_breaker;
  common::OwnedModule<route::DefaultRoutes> routes;
  dns::testing::CleanupPools dns_pools;
  common::OwnedModule<dns::DNSManager> dns;
  tun::RunningLwip lwip;
};

// Inside the client namespace, with its resolver file.
void StartPauseResumeStop() {
  CaptureProgram({"ip", "link", "set", "lo", "up"});
  const NamespaceState before = Snapshot();
  auto tunnel = std::make_shared<GreetingTunnel>();
  // The real adapter, stack, relay and routes; only the rule set is replaced: everything is PROXY.
  const ServiceModules modules;
  CapturePackageDeps deps;
  deps.new_dispatcher = [](std::shared_ptr<tun::TunnelProxy> proxy) {
    tun::SplitedProxyDeps dispatcher = tun::DefaultSplitedProxyDeps();
    dispatcher.match = [](std::string_view) { return rule::Target::Proxy; };
    return tun::NewSplitedProxy(std::move(proxy), dispatcher);
  };
  TunCapturePackage package(std::move(deps));

  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(package.Start(tunnel).ok());
    EXPECT_NE(if_nametoindex("wintun777"), 0u);
    EXPECT_EQ(RouteDevice({"route", "get", "192.0.2.77"}), "wintun777");
    EXPECT_EQ(RouteDevice({"-6", "route", "get", "2001:db8:ffff::77"}), "wintun777");
    EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), "nameserver 198.18.0.2\nnameserver fd18::2\n");
    EXPECT_EQ(ReadFromCapturedConnection(), "hello");

    ASSERT_TRUE(package.Pause().ok());
    EXPECT_TRUE(package.IsPaused());
    EXPECT_EQ(RouteDevice({"route", "get", "192.0.2.77"}), "cl0");
    EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), kOriginalResolvConf);
    EXPECT_NE(if_nametoindex("wintun777"), 0u);  // the adapter stays

    ASSERT_TRUE(package.Resume().ok());
    EXPECT_FALSE(package.IsPaused());
    EXPECT_EQ(RouteDevice({"route", "get", "192.0.2.77"}), "wintun777");
    EXPECT_EQ(ReadFromCapturedConnection(), "hello");

    ASSERT_TRUE(package.Stop().ok());
    EXPECT_EQ(if_nametoindex("wintun777"), 0u);
    EXPECT_EQ(Snapshot(), before);
    EXPECT_EQ(package.GetTUNInfo().DeviceName, "wintun777");
  }
  EXPECT_EQ(tunnel->Dialed(), (std::vector<std::string>(4, "192.0.2.77:80")));
}

TEST_F(CapturePackageNetns, StartPauseResumeStopLeaveTheNamespaceAsFound) {
  testing::RunInNetns(client_, [&] {
    testing::ScopedResolvConf resolver(folder_.path() / "resolv.conf");
    StartPauseResumeStop();
    return 0;
  });
}

std::string NamespaceOfThisThread() {
  return std::filesystem::read_symlink("/proc/thread-self/ns/net").string();
}

// The flows' outbound sockets are opened on the package's io threads: a Start from another namespace
// than the one the package was made in moves them there.
TEST_F(CapturePackageNetns, IoThreadsFollowTheNamespaceOfStart) {
  const ServiceModules modules;
  TunCapturePackage package;  // made here, in the test's own namespace
  const auto io_namespace = [&package] {
    return boost::asio::co_spawn(
               package.executor(),
               []() -> boost::asio::awaitable<std::string> { co_return NamespaceOfThisThread(); },
               boost::asio::use_future)
        .get();
  };
  EXPECT_EQ(io_namespace(), NamespaceOfThisThread());
  testing::RunInNetns(client_, [&] {
    testing::ScopedResolvConf resolver(folder_.path() / "resolv.conf");
    const std::string client_namespace = NamespaceOfThisThread();
    EXPECT_NE(io_namespace(), client_namespace);
    EXPECT_TRUE(package.Start(std::make_shared<GreetingTunnel>()).ok());
    EXPECT_EQ(io_namespace(), client_namespace);
    EXPECT_TRUE(package.Stop().ok());
    return 0;
  });
}

// Takes every write and, once told of the first, answers reads only with the end of the stream after Close.
// Its calls run on the flow's strand.
class HeldStream final : public tun::Stream {
 public:
  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte>) override {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, tun::Deadline::max());
    waiting_ = &wait;
    if (!closed) co_await wait.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    waiting_ = nullptr;
    co_return std::size_t{0};
  }
  boost::asio::awaitable<common::Status> Write(std::span<const std::byte>) override {
    if (!written.exchange(true)) first_write_.set_value();
    co_return common::Status();
  }
  void CloseWrite() override {}
  void Close() override {
    closed = true;
    if (waiting_ != nullptr) waiting_->cancel();
  }
  std::future<void> FirstWrite() { return first_write_.get_future(); }

  std::atomic<bool> written{false};
  std::atomic<bool> closed{false};

 private:
  std::promise<void> first_write_;
  boost::asio::steady_timer* waiting_ = nullptr;
};

// Hands every TCP flow the same held stream and notes the thread that dialled.
class HoldingTunnel final : public tun::TunnelProxy {
 public:
  boost::asio::awaitable<common::Result<std::shared_ptr<tun::Stream>>> DialContext(
      tun::Deadline, tun::FlowDescription) override {
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    dial_thread = name.data();
    co_return std::shared_ptr<tun::Stream>(stream);
  }
  boost::asio::awaitable<common::Result<std::shared_ptr<tun::PacketConn>>> DialUDP(
      tun::FlowDescription) override {
    co_return common::Error("no UDP here");
  }
  const std::shared_ptr<HeldStream> stream = std::make_shared<HeldStream>();
  std::string dial_thread;  // read once the flow wrote
};

int ThreadsNamed(std::string_view name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string comm = ReadFileBytes(task.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == name) ++count;
  }
  return count;
}

// Inside the client namespace: a package on an owner's pool made here carries one flow, then stops and goes.
void CarryAFlowOnAnOwnersPool() {
  CaptureProgram({"ip", "link", "set", "lo", "up"});
  const ServiceModules modules;
  common::NetworkPool owner(1, "owner");
  auto tunnel = std::make_shared<HoldingTunnel>();
  const auto address = boost::asio::ip::make_address("192.0.2.77");
  tun::Socket client(address, SOCK_STREAM);
  {
    CapturePackageDeps deps;
    deps.executor = owner.executor();
    deps.new_dispatcher = [](std::shared_ptr<tun::TunnelProxy> proxy) {
      tun::SplitedProxyDeps dispatcher = tun::DefaultSplitedProxyDeps();
      dispatcher.match = [](std::string_view) { return rule::Target::Proxy; };
      return tun::NewSplitedProxy(std::move(proxy), dispatcher);
    };
    TunCapturePackage package(std::move(deps));
    EXPECT_EQ(ThreadsNamed("capture-io"), 0);
    ASSERT_TRUE(package.Start(tunnel).ok());

    const tun::SockAddr target(address, 80);
    ASSERT_EQ(connect(client.fd(), target.get(), target.len), 0);
    ASSERT_EQ(send(client.fd(), "x", 1, 0), 1);
    ASSERT_EQ(tunnel->stream->FirstWrite().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(tunnel->dial_thread, "owner-0");

    // The owner's thread is held up until Stop has returned: the flow can only end after that.
    std::promise<void> stopped;
    boost::asio::post(owner.executor(), [held = stopped.get_future().share()] { held.wait(); });
    const bool stop_ok = package.Stop().ok();
    stopped.set_value();
    ASSERT_TRUE(stop_ok);
  }
  // The stack's end reset the client's side; the flow closed its tunnel side before the package went.
  EXPECT_TRUE(tunnel->stream->closed);
}

// Handed the owner's executor, the package starts no threads: its flows run on the owner's, which were
// born in the namespace the flows leave from, and at its end the flows it started have ended.
TEST_F(CapturePackageNetns, OnTheOwnersExecutorFlowsRunOnTheOwnersThreadsAndEndWithThePackage) {
  testing::RunInNetns(client_, [&] {
    testing::ScopedResolvConf resolver(folder_.path() / "resolv.conf");
    CarryAFlowOnAnOwnersPool();
    return 0;
  });
}

}  // namespace
}  // namespace zelto::network
