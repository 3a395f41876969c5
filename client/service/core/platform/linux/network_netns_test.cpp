// The network layer on a real kernel, inside namespaces the test makes; `ip -j` is the oracle.
#include <gtest/gtest.h>
#include <net/if.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "client/service/core/platform/network.h"
#include "tests/support/held_tun.h"
#include "tests/support/netns_network.h"

namespace zelto::platform {
namespace {

using testing::CaptureProgram;
using testing::IpJson;

// Each test gets two fresh namespaces, joined by the uplink testing::AddVethUplink makes in SetUp.
// The code under test runs inside client_ through InClient, while `ip -n` commands reach client_
// from outside.
class NetworkNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::AddVethUplink(client_, upstream_, testing::DocumentationUplink()); }
  // RunInNetns wants a lambda answering int, and the wrapper answers 0 whatever body does. A
  // failing ASSERT inside body only returns from body; the outcome lives in gtest's recorded
  // failures.
  template <class Body>
  void InClient(Body body) {
    testing::RunInNetns(client_, [&] {
      body();
      return 0;
    });
  }
  // if_nametoindex looks names up in the calling thread's network namespace and answers 0 for an
  // unknown name, so tests call this inside InClient.
  static std::uint32_t IndexOf(const char* name) { return if_nametoindex(name); }

  // Members are destroyed in reverse order, so upstream_ goes before client_.
  testing::ScopedNetns client_{"zpl"};
  testing::ScopedNetns upstream_{"zpl"};
};

// A set drops order and duplicates, so comparisons with it ignore the order GetAdapters lists
// adapters in.
std::set<std::string> Names(const std::vector<NetworkAdapter>& adapters) {
  std::set<std::string> names;
  for (const auto& adapter : adapters) names.insert(adapter.FriendlyName);
  return names;
}

// Only cl0 is expected. Loopback is left out, and so is a TUN that exists but is down until it is
// brought up; the link alias is expected as Description, and LUID is expected to equal the
// interface index.
TEST_F(NetworkNetnsTest, ListsUpNonLoopbackAdaptersWithTheirIPv4AddressesOnly) {
  InClient([&] {
    testing::HeldTun tun("wintun777");  // listed only once it is up
    CaptureProgram({"ip", "link", "set", "cl0", "alias", "Uplink adapter"});
    auto adapters = GetAdapters();
    ASSERT_TRUE(adapters.ok());
    EXPECT_EQ(Names(*adapters), std::set<std::string>{"cl0"});  // no lo, no TUN that is down
    // The set check above expects exactly one adapter, so front() is expected to be cl0.
    const NetworkAdapter& uplink = adapters->front();
    EXPECT_EQ(uplink.IPAddress, std::vector<std::string>{"203.0.113.2"});
    EXPECT_EQ(uplink.InterfaceIndex, IndexOf("cl0"));
    EXPECT_EQ(uplink.LUID, uplink.InterfaceIndex);
    EXPECT_EQ(uplink.Description, "Uplink adapter");
    EXPECT_TRUE(uplink.IsUp());

    CaptureProgram({"ip", "link", "set", "wintun777", "up"});
    // Once the TUN is up it must appear within the 5 s bound.
    auto tun_adapter = WaitForAdapter("wintun777", std::chrono::seconds(5));
    ASSERT_TRUE(tun_adapter.ok());
    EXPECT_EQ(tun_adapter->IfType, 53u);
  });
}

// Only addresses a connection can start from and keep count: the uplink's own 2001:db8::2
// (DocumentationUplink) beside a link-local, a deprecated, a temporary (privacy) address and one held in
// duplicate detection.
TEST_F(NetworkNetnsTest, ListsOnlySettledGlobalIPv6Addresses) {
  // Runs `ip -n <client> addr add ...` from outside the namespace, as these addresses are made
  // before InClient.
  const auto add = [&](std::initializer_list<std::string> args) {
    std::vector<std::string> argv{"ip", "-n", client_.name(), "addr", "add"};
    argv.insert(argv.end(), args);
    CaptureProgram(argv);
  };
  // use_tempaddr 2 has the kernel make and prefer a temporary address from the mngtmpaddr one.
  // accept_dad 0 lets the next three addresses skip duplicate detection.
  client_.Sysctl("net/ipv6/conf/cl0/use_tempaddr", "2");
  client_.Sysctl("net/ipv6/conf/cl0/accept_dad", "0");
  add({"2001:db8:3::2/64", "dev", "cl0", "mngtmpaddr"});  // the kernel makes a temporary one from it
  // A preferred lifetime of 0 makes this address deprecated at once.
  add({"2001:db8:2::2/64", "dev", "cl0", "preferred_lft", "0"});
  add({"fe80::2/64", "dev", "cl0"});
  // Duplicate detection that outlasts the test: its one probe is answered after a minute.
  client_.Sysctl("net/ipv6/conf/cl0/accept_dad", "1");
  // With one probe retransmitted only after 60 s, 2001:db8:1::2 stays tentative for the whole
  // test.
  client_.Sysctl("net/ipv6/neigh/cl0/retrans_time_ms", "60000");
  add({"2001:db8:1::2/64", "dev", "cl0"});

  InClient([&] {
    // Each flag must appear on some address, so a pass proves the filter dropped them, not that
    // the kernel never made them.
    std::set<std::string> made;  // the oracle: the kernel did make each kind
    const nlohmann::json links = IpJson({"-6", "addr", "show", "dev", "cl0"});
    for (const auto& address : links.at(0).at("addr_info")) {
      for (const char* flag : {"temporary", "deprecated", "tentative"}) {
        if (address.value(flag, false)) made.insert(flag);
      }
    }
    ASSERT_EQ(made, (std::set<std::string>{"temporary", "deprecated", "tentative"})) << links.dump();

    auto adapters = GetAdapters();
    ASSERT_TRUE(adapters.ok());
    ASSERT_EQ(adapters->front().FriendlyName, "cl0");
    const std::vector<std::string>& listed = adapters->front().IPv6Address;
    // Expected kept: the uplink's own address and the mngtmpaddr base 2001:db8:3::2. Dropped: the
    // temporary, the deprecated, the tentative and the link-local one.
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()),
              (std::set<std::string>{"2001:db8::2", "2001:db8:3::2"}));
    EXPECT_EQ(adapters->front().IPAddress, std::vector<std::string>{"203.0.113.2"});
  });
}

// A lookup matches the interface name or its alias, exactly as typed. Loopback is never found, and
// a wait for an absent adapter ends with the bound in its message.
TEST_F(NetworkNetnsTest, LooksAdaptersUpByFriendlyNameOrDescriptionCaseSensitively) {
  InClient([&] {
    CaptureProgram({"ip", "link", "set", "cl0", "alias", "Uplink adapter"});
    const std::chrono::milliseconds no_pause(0);
    EXPECT_EQ(GetAdapterByName("cl0", no_pause)->InterfaceIndex, IndexOf("cl0"));
    EXPECT_EQ(GetAdapterByName("Uplink adapter", no_pause)->InterfaceIndex, IndexOf("cl0"));
    EXPECT_EQ(GetAdapterByName("CL0", no_pause).error().Message(), "adapter not found by name: CL0");
    EXPECT_EQ(GetAdapterByName("lo", no_pause).error().Message(), "adapter not found by name: lo");
    const auto waited =
        WaitForAdapter("wintun777", std::chrono::milliseconds(30), std::chrono::milliseconds(5));
    EXPECT_EQ(waited.error().Message(), "adapter \"wintun777\" not found within 30ms");
  });
}

// Each call runs twice to show repeats succeed: a second add and a delete of a route already gone
// both answer ok. Routes made by `ip` are reported ok by the deletes but must survive.
TEST_F(NetworkNetnsTest, RouteChangesAreIdempotentAndDeleteOnlyOurOwnRoutes) {
  InClient([&] {
    const std::uint32_t cl0 = IndexOf("cl0");
    CaptureProgram({"ip", "route", "add", "192.0.2.0/24", "via", "203.0.113.1", "dev", "cl0"});
    CaptureProgram({"ip", "-6", "route", "add", "2001:db8:5::/48", "dev", "cl0"});
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(AddRoute("198.51.100.0", 24, "203.0.113.1", cl0, 7).ok());
      EXPECT_TRUE(AddIPv6Route("2001:db8:7::", 48, "::", cl0, 7).ok());
    }
    // The metric passed to AddRoute, 7, must reach the kernel's route.
    EXPECT_EQ(IpJson({"route", "show", "198.51.100.0/24"}).at(0).value("metric", 0), 7);
    EXPECT_EQ(IpJson({"-6", "route", "show", "2001:db8:7::/48"}).size(), 1u);
    for (int round = 0; round < 2; ++round) {
      EXPECT_TRUE(DeleteRoute("198.51.100.0", 24, "203.0.113.1", cl0).ok());
      EXPECT_TRUE(DeleteIPv6Route("2001:db8:7::", 48, "::", cl0).ok());
      // Same prefix and interface, but not ours: "not found", and left alone.
      EXPECT_TRUE(DeleteRoute("192.0.2.0", 24, "203.0.113.1", cl0).ok());
      EXPECT_TRUE(DeleteIPv6Route("2001:db8:5::", 48, "::", cl0).ok());
    }
    EXPECT_TRUE(IpJson({"route", "show", "198.51.100.0/24"}).empty());
    EXPECT_TRUE(IpJson({"-6", "route", "show", "2001:db8:7::/48"}).empty());
    EXPECT_EQ(IpJson({"route", "show", "192.0.2.0/24"}).size(), 1u);
    EXPECT_EQ(IpJson({"-6", "route", "show", "2001:db8:5::/48"}).size(), 1u);
  });
}

// Both sides are reduced to strings "dest/len gateway ifindex metric" in multisets, so order is
// ignored and duplicates still count. A multipath route gives one string per hop.
TEST_F(NetworkNetnsTest, RouteTableMatchesTheKernelsIPv4MainTable) {
  InClient([&] {
    CaptureProgram({"ip", "route", "add", "192.0.2.0/25", "via", "203.0.113.1", "metric", "42"});
    CaptureProgram({"ip", "route", "add", "198.51.100.0/24", "nexthop", "via", "203.0.113.1", "nexthop",
                    "via", "203.0.113.3"});
    auto table = GetRouteTable();
    ASSERT_TRUE(table.ok());
    std::multiset<std::string> ours, kernel;
    for (const auto& route : *table) {
      ours.insert(route.Destination + "/" + std::to_string(route.PrefixLength) + " " + route.NextHop + " " +
                  std::to_string(route.InterfaceIndex) + " " + std::to_string(route.Metric));
    }
    for (const auto& route : IpJson({"-4", "route", "show", "table", "main"})) {
      std::string destination = route.at("dst").get<std::string>();
      if (destination == "default") destination = "0.0.0.0/0";
      if (destination.find('/') == std::string::npos) destination += "/32";
      const std::string metric = std::to_string(route.value("metric", 0));
      auto add = [&](const nlohmann::json& hop) {
        kernel.insert(destination + " " + hop.value("gateway", "0.0.0.0") + " " +
                      std::to_string(if_nametoindex(hop.at("dev").get<std::string>().c_str())) + " " +
                      metric);
      };
      if (route.contains("nexthops")) {
        for (const auto& hop : route.at("nexthops")) add(hop);
      } else {
        add(route);
      }
    }
    EXPECT_EQ(ours, kernel);
    EXPECT_EQ(ours.count("198.51.100.0/24 203.0.113.3 " + std::to_string(IndexOf("cl0")) + " 0"), 1u);
  });
}

TEST_F(NetworkNetnsTest, BadInputsGiveTheirErrors) {
  InClient([&] {
    NetworkAdapter uplink;
    uplink.InterfaceIndex = IndexOf("cl0");
    const std::uint32_t index = uplink.InterfaceIndex;
    // Every call runs while the vector is built, inside the namespace; the loop then checks each
    // status failed with its exact message.
    const std::vector<std::pair<common::Status, std::string>> cases = {
        {AddRoute("fd18::", 1, "198.18.0.1", index, 1), "only ipv4 supported"},
        {AddRoute("0.0.0.0", 1, "fd18::1", index, 1), "only ipv4 gw supported"},
        {AddRoute("nonsense", 1, "198.18.0.1", index, 1), "invalid dest: nonsense"},
        {DeleteRoute("0.0.0.0", 1, "gateway", index), "invalid gw: gateway"},
        {AddIPv6Route("0.0.0.0", 1, "::", index, 1), "not an IPv6 address: 0.0.0.0"},
        {AddIPv6Route("::ffff:192.0.2.1", 128, "::", index, 1), "not an IPv6 address: ::ffff:192.0.2.1"},
        {DeleteIPv6Route("::", 1, "198.18.0.1", index), "not an IPv6 gateway: 198.18.0.1"},
        {SetAdapterIP(uplink, "fd18::1", 32), "invalid IPv4 address: fd18::1"},
        {SetAdapterIPv6Address(uplink, "198.18.0.1", 128), "not an IPv6 address: 198.18.0.1"},
        {SetAdapterIPv6Address(uplink, "fd18::zz", 128), "invalid IP address: fd18::zz"},
        {SetInterfaceDnsSettings(uplink, "fd18::2"), "invalid DNS server: fd18::2"},
        {SetInterfaceDnsSettingsIPv6(uplink, "198.18.0.2\nnameserver 192.0.2.1"),
         "invalid DNS server: 198.18.0.2\nnameserver 192.0.2.1"},
    };
    for (const auto& [status, message] : cases) {
      ASSERT_FALSE(status.ok()) << message;
      EXPECT_EQ(status.error().Message(), message);
    }
    // Adding an address twice is accepted; an IPv4-mapped text counts as IPv4.
    EXPECT_TRUE(SetAdapterIP(uplink, "::ffff:192.0.2.9", 32).ok());
    EXPECT_TRUE(SetAdapterIP(uplink, "192.0.2.9", 32).ok());
    EXPECT_EQ(GetAdapterByName("cl0", std::chrono::milliseconds(0))->IPAddress,
              (std::vector<std::string>{"203.0.113.2", "192.0.2.9"}));
  });
}

// Waits (bounded) for one signal of `listener` while `change` runs.
bool SignalledBy(boost::asio::io_context& io, ChangeListener& listener,
                 const std::vector<std::string>& change) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The coroutine races the listener's next signal against a 20 s timer on the io thread; variant
  // index 0 means the signal won. get() blocks the test thread until that race ends, so the
  // promise outlives its use.
  std::promise<bool> signalled;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        boost::asio::steady_timer bound(io, std::chrono::seconds(20));
        auto first = co_await (listener.Signals().async_receive(boost::asio::use_awaitable) ||
                               bound.async_wait(boost::asio::use_awaitable));
        signalled.set_value(first.index() == 0);
      },
      boost::asio::detached);
  CaptureProgram(change);
  return signalled.get_future().get();
}

// Each change must wake the listener of its kind: an address add, a route add, then an address
// delete.
TEST_F(NetworkNetnsTest, ListenersSignalAddressAndRouteChanges) {
  InClient([&] {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });  // born in the namespace, like the listeners' sockets
    // Short timings keep each wait in the test well under the 20 s bound.
    const ListenerTimings quick{std::chrono::milliseconds(10), std::chrono::milliseconds(10)};
    auto addresses = monitorEvent(io.get_executor(), ChangeNotification::NotifyAddrChange, quick);
    auto routes = monitorEvent(io.get_executor(), ChangeNotification::NotifyRouteChange, quick);
    // The listeners open their sockets on their first turn; a handler queued behind them runs after that.
    std::promise<void> armed;
    boost::asio::post(io, [&armed] { armed.set_value(); });
    armed.get_future().wait();
    EXPECT_TRUE(SignalledBy(io, *addresses, {"ip", "addr", "add", "192.0.2.10/32", "dev", "cl0"}));
    EXPECT_TRUE(SignalledBy(io, *routes, {"ip", "route", "add", "198.51.100.0/24", "via", "203.0.113.1"}));
    EXPECT_TRUE(SignalledBy(io, *addresses, {"ip", "addr", "del", "192.0.2.10/32", "dev", "cl0"}));
    // Order matters: stop the listeners, drop the work guard so io.run() can return, then join
    // before io goes out of scope.
    addresses->Stop();
    routes->Stop();
    work.reset();
    runner.join();
  });
}

}  // namespace
}  // namespace zelto::platform
