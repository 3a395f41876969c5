// The set-up and removal on a real kernel, inside namespaces the test makes: a client with a veth uplink
// and a TUN "wintun777" the test holds open, an upstream on the other end of the veth. `ip -j` is the
// oracle; the namespace's routes and resolver file must come back byte for byte.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/service/common/paths.h"
#include "client/service/core/route/default_routes.h"
#include "tests/support/held_tun.h"
#include "tests/support/netns_network.h"
#include "tests/support/test_support.h"

namespace zelto::route {
namespace {

using testing::CaptureProgram;
using testing::IpJson;
using testing::ReadFileBytes;

constexpr const char* kOriginalResolvConf =
    "# the network's resolver\nnameserver 192.0.2.53\noptions edns0\n";

// A TUN device held open by the test and brought up, as a session does.
struct UpTun {
  UpTun() { CaptureProgram({"ip", "link", "set", "wintun777", "up"}); }
  testing::HeldTun tun{"wintun777"};
};

struct MachineState {
  std::string routes;
  std::string routes6;
  std::string resolv_conf;
  std::string rp_filter;
  bool operator==(const MachineState&) const = default;
};

MachineState Snapshot() {
  return {CaptureProgram({"ip", "route"}), CaptureProgram({"ip", "-6", "route"}),
          ReadFileBytes("/etc/resolv.conf"), ReadFileBytes("/proc/sys/net/ipv4/conf/cl0/rp_filter")};
}

std::string RouteDevice(std::vector<std::string> args) {
  return IpJson(std::move(args)).at(0).value("dev", "");
}

class DefaultRoutesNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::AddVethUplink(client_, upstream_, testing::DocumentationUplink());
    client_.Sysctl("net/ipv4/conf/cl0/rp_filter", "1");
    testing::WriteFileBytes(folder_.path() / "resolv.conf", kOriginalResolvConf);
    ASSERT_TRUE(common::Init((folder_.path() / "data").string()).ok());
  }

  // Runs `body` inside the client namespace with the namespace's own resolver file.
  template <class Body>
  void InClient(Body body) {
    testing::RunInNetns(client_, [&] {
      testing::ScopedResolvConf resolver(folder_.path() / "resolv.conf");
      body();
      return 0;
    });
  }

  static std::unique_ptr<DefaultRoutes> MakeRoutes() {
    return std::make_unique<DefaultRoutes>(PlatformNetworkOperations(std::chrono::milliseconds(1)));
  }

  std::filesystem::path KeptOriginal() const {
    return folder_.path() / "data" / "network" / "resolv.conf.original";
  }

  testing::ScopedTempDir folder_;
  testing::ScopedEnv program_data_{"ProgramData", folder_.path().string()};
  // No systemd-resolved here: the resolver file is the DNS backend.
  testing::ScopedEnv no_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelto-test-bus"};
  testing::ScopedNetns client_{"zrt"};
  testing::ScopedNetns upstream_{"zrt"};
};

TEST_F(DefaultRoutesNetnsTest, SetupCapturesTrafficAndRemovalRestoresEverything) {
  InClient([&] {
    UpTun tun;
    const MachineState before = Snapshot();
    auto routes = MakeRoutes();
    ASSERT_TRUE(routes->WaitForTunAdapter("wintun777").ok());
    for (int round = 0; round < 2; ++round) {  // the second is a resume on a configured adapter
      ASSERT_TRUE(routes->setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
      std::vector<std::string> addresses;
      const auto links = IpJson({"addr", "show", "dev", "wintun777"});
      for (const auto& info : links.at(0).at("addr_info")) {
        if (info.value("scope", "") == "global") {
          addresses.push_back(info.at("local").get<std::string>() + "/" +
                              std::to_string(info.at("prefixlen").get<int>()));
        }
      }
      EXPECT_EQ(addresses, (std::vector<std::string>{"198.18.0.1/32", "fd18::1/128"}));
      EXPECT_EQ(RouteDevice({"route", "get", "192.0.2.77"}), "wintun777");
      EXPECT_EQ(RouteDevice({"route", "get", "198.51.100.200"}), "wintun777");
      EXPECT_EQ(RouteDevice({"-6", "route", "get", "2001:db8:ffff::77"}), "wintun777");
      const auto bound = IpJson({"route", "get", "192.0.2.77", "oif", "cl0"}).at(0);
      EXPECT_EQ(bound.value("dev", ""), "cl0");
      EXPECT_EQ(bound.value("gateway", ""), "203.0.113.1");
      EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), "nameserver 198.18.0.2\nnameserver fd18::2\n");
      EXPECT_EQ(ReadFileBytes("/proc/sys/net/ipv4/conf/cl0/rp_filter"), "2\n");
    }
    ASSERT_TRUE(routes->removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
    ASSERT_TRUE(routes->removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(KeptOriginal()));
  });
}

TEST_F(DefaultRoutesNetnsTest, SetupWithoutTheAdapterFailsAndChangesNothing) {
  InClient([&] {
    const MachineState before = Snapshot();
    const auto status = MakeRoutes()->setSystemDefaultRoute("198.18.0.1", "wintun777");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().Message(),
              "failed to get adapter information: adapter not found by name: wintun777");
    EXPECT_EQ(Snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(KeptOriginal()));
  });
}

TEST_F(DefaultRoutesNetnsTest, NextStartRestoresTheResolverAfterAKill) {
  InClient([&] {
    {
      UpTun tun;
      ASSERT_TRUE(MakeRoutes()->setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
    }  // the process "dies": the device goes, nothing is taken back
    EXPECT_NE(ReadFileBytes("/etc/resolv.conf"), kOriginalResolvConf);
    MakeRoutes()->RestoreDnsAfterUncleanExit();
    EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), kOriginalResolvConf);
    EXPECT_FALSE(std::filesystem::exists(KeptOriginal()));
  });
}

}  // namespace
}  // namespace zelto::route
