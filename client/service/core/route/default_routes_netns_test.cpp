// The set-up and removal on a real kernel, inside namespaces the test makes: a client with a veth uplink
// and a TUN "wintun777" the test holds open, an upstream on the other end of the veth. `ip -j` is the
// oracle; the namespace's routes and resolver file must come back byte for byte.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "client/service/common/paths.h"
#include "client/service/core/platform/linux/dns_backend.h"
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

  // Runs `body` inside the client namespace with a private /etc holding only the resolver file, so a
  // writer may replace or remove the file as on a machine without a bind mount over it.
  template <class Body>
  void InClientWithOwnEtc(Body body) {
    const auto etc = folder_.path() / "etc";
    std::filesystem::create_directories(etc);
    std::filesystem::remove(etc / "resolv.conf");  // a link left by an earlier case is not followed
    testing::WriteFileBytes(etc / "resolv.conf", kOriginalResolvConf);
    testing::RunInNetns(client_, [&] {
      if (unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare mount namespace");
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error("private /");
      if (mount(etc.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0) throw std::runtime_error("bind /etc");
      body();
      umount2("/etc", MNT_DETACH);
      return 0;
    });
  }

  std::filesystem::path KeptOriginal() const {
    return folder_.path() / "data" / "network" / "resolv.conf.kept";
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

constexpr const char* kOurResolvConf = "nameserver 198.18.0.2\nnameserver fd18::2\n";
constexpr const char* kNewLease = "# written by the DHCP client\nnameserver 192.0.2.99\nsearch lease.test\n";

bool AwaitResolvConf(const std::string& bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ignored;
    if (std::filesystem::exists("/etc/resolv.conf", ignored) && ReadFileBytes("/etc/resolv.conf") == bytes)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ResolverState() {
  return testing::EntryState("/etc/resolv.conf");
}

// Another program rewrites the resolver file while the routes are up: ours is back within seconds, and the
// removal puts back theirs (or its absence), never the file from before the set-up.
TEST_F(DefaultRoutesNetnsTest, AResolverFileRewrittenWhileUpIsReclaimedAndTheirsRestored) {
  struct Writer {
    const char* name;
    std::function<void()> write;
    std::optional<std::string> restored;  // none: no file after the removal
  };
  const Writer writers[] = {
      {"in place", [] { testing::WriteFileBytes("/etc/resolv.conf", kNewLease); }, kNewLease},
      {"renamed over",
       [] {
         testing::WriteFileBytes("/etc/resolv.conf.dhcp-new", kNewLease);
         std::filesystem::rename("/etc/resolv.conf.dhcp-new", "/etc/resolv.conf");
       },
       kNewLease},
      {"removed", [] { std::filesystem::remove("/etc/resolv.conf"); }, std::nullopt},
  };
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    InClientWithOwnEtc([&] {
      UpTun tun;
      auto routes = MakeRoutes();
      ASSERT_TRUE(routes->setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
      ASSERT_EQ(ReadFileBytes("/etc/resolv.conf"), kOurResolvConf);
      writer.write();
      EXPECT_TRUE(AwaitResolvConf(kOurResolvConf));
      ASSERT_TRUE(routes->removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
      if (writer.restored) {
        EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), *writer.restored);
      } else {
        EXPECT_FALSE(std::filesystem::exists("/etc/resolv.conf"));
      }
      EXPECT_TRUE(std::filesystem::is_empty(KeptOriginal().parent_path()));
    });
  }
}

// Where resolvconf keeps /etc/resolv.conf as a symbolic link, the link itself is the original: our plain
// file takes its place, and the link (never the file it points to) comes back exactly, at the removal and
// at the next start after a kill; a link put in place while up is another program's change like any other.
TEST_F(DefaultRoutesNetnsTest, AResolverLinkIsReplacedByOursAndPutBackExactly) {
  const auto target = folder_.path() / "run" / "resolvconf" / "resolv.conf";
  std::filesystem::create_directories(target.parent_path());
  testing::WriteFileBytes(target, kNewLease);
  const std::string link_text = "../" + target.lexically_relative("/").string();  // relative: kept as text
  const auto make_link = [&] {
    std::filesystem::create_symlink(link_text, "/etc/resolv.conf.new-link");
    std::filesystem::rename("/etc/resolv.conf.new-link", "/etc/resolv.conf");
  };
  struct Case {
    const char* name;
    bool link_at_start;
    bool killed;
  };
  for (const Case& c :
       {Case{"link at start, removal", true, false}, Case{"link at start, kill", true, true},
        Case{"link while up, removal", false, false}, Case{"link while up, kill", false, true}}) {
    SCOPED_TRACE(c.name);
    InClientWithOwnEtc([&] {
      if (c.link_at_start) make_link();
      {
        UpTun tun;
        auto routes = MakeRoutes();
        ASSERT_TRUE(routes->setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
        EXPECT_EQ(ResolverState(), kOurResolvConf);
        if (!c.link_at_start) {
          make_link();
          EXPECT_TRUE(AwaitResolvConf(kOurResolvConf));
          EXPECT_EQ(ResolverState(), kOurResolvConf);  // a plain file again
        }
        if (!c.killed) {
          ASSERT_TRUE(routes->removeSystemDefaultRoute("198.18.0.1", "wintun777").ok());
        }
      }
      if (c.killed) MakeRoutes()->RestoreDnsAfterUncleanExit();
      EXPECT_EQ(ResolverState(), "-> " + link_text);
      EXPECT_EQ(ReadFileBytes(target), kNewLease);
      EXPECT_TRUE(std::filesystem::is_empty(KeptOriginal().parent_path()));
    });
  }
}

// A write of ours stopped between its truncate and its sync, as a crash or a power cut would stop it,
// leaves a file that is neither ours nor another program's: the next start puts back the original.
TEST_F(DefaultRoutesNetnsTest, NextStartRestoresTheOriginalAfterAWriteOfOursStoppedHalfWay) {
  struct Stopped {};
  using platform::linux_backend::Family;
  for (const bool first_write : {true, false}) {
    SCOPED_TRACE(first_write ? "the first write" : "a later write");
    InClient([&] {
      if (!first_write) {
        ASSERT_TRUE(platform::linux_backend::MakeResolvConfBackend()
                        ->SetServers(7, Family::IPv4, {"198.18.0.2"})
                        .ok());
      }
      auto stopping = platform::linux_backend::MakeResolvConfBackend(
          {.between_truncate_and_write = [] { throw Stopped{}; }});
      EXPECT_THROW((void)stopping->SetServers(7, Family::IPv6, {"fd18::2"}), Stopped);
      EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), "");
      MakeRoutes()->RestoreDnsAfterUncleanExit();
      EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), kOriginalResolvConf);
      EXPECT_TRUE(std::filesystem::is_empty(KeptOriginal().parent_path()));
    });
  }
}

// A file written after ours and never seen by a running service (it was killed) is left as it is at the
// next start.
TEST_F(DefaultRoutesNetnsTest, NextStartKeepsAResolverFileWrittenAfterAKill) {
  InClient([&] {
    {
      UpTun tun;
      ASSERT_TRUE(MakeRoutes()->setSystemDefaultRoute("198.18.0.1", "wintun777").ok());
    }
    testing::WriteFileBytes("/etc/resolv.conf", kNewLease);
    MakeRoutes()->RestoreDnsAfterUncleanExit();
    EXPECT_EQ(ReadFileBytes("/etc/resolv.conf"), kNewLease);
    EXPECT_TRUE(std::filesystem::is_empty(KeptOriginal().parent_path()));
  });
}

}  // namespace
}  // namespace zelto::route
