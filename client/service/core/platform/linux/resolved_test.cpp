// The systemd-resolved backend against a stand-in of its D-Bus interface on a private bus: which calls are
// made, with what. The body runs with a private /etc/resolv.conf, so a wrong backend choice can only show
// as a failure here, never as a change to the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "client/service/common/paths.h"
#include "client/service/core/platform/network.h"
#include "tests/support/netns_network.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace zelto::platform {
namespace {

// The stand-in process; it prints its bus address first and takes its bus down when it ends.
class ResolvedStandIn {
 public:
  ResolvedStandIn(const std::filesystem::path& folder, const std::filesystem::path& log) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    const std::string script = (testing::ToolsDir() / "resolved_stand_in.py").string();
    std::vector<std::string> argv{"/usr/bin/python3", script, folder.string(), log.string()};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) throw std::runtime_error("cannot start the resolved stand-in");
    char c;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') address_ += c;
    close(pipe_fds[0]);
    if (address_.empty()) throw std::runtime_error("the resolved stand-in gave no bus address");
  }
  ~ResolvedStandIn() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  ResolvedStandIn(const ResolvedStandIn&) = delete;
  ResolvedStandIn& operator=(const ResolvedStandIn&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

std::vector<nlohmann::json> Calls(const std::filesystem::path& log) {
  std::vector<nlohmann::json> calls;
  std::istringstream lines(testing::ReadFileBytes(log));
  for (std::string line; std::getline(lines, line);) calls.push_back(nlohmann::json::parse(line));
  return calls;
}

// A data folder, the stand-in on its own bus as the system bus, and a log of its calls.
class ResolvedBackendTest : public ::testing::Test {
 protected:
  static std::filesystem::path CreatedLog(const std::filesystem::path& folder) {
    EXPECT_TRUE(common::Init((folder / "data").string()).ok());
    testing::WriteFileBytes(folder / "calls.log", "");
    return folder / "calls.log";
  }

  testing::ScopedTempDir folder_;
  const std::filesystem::path& folder = folder_.path();
  testing::ScopedEnv program_data_{"ProgramData", folder.string()};
  const std::filesystem::path log = CreatedLog(folder);
  ResolvedStandIn resolved{folder, log};
  testing::ScopedEnv bus_{"DBUS_SYSTEM_BUS_ADDRESS", resolved.address()};
};

TEST_F(ResolvedBackendTest, SetsBothServersInOneCallAndRevertsTheLink) {
  const std::string resolv_conf = "nameserver 192.0.2.53\n";
  testing::WriteFileBytes(folder / "resolv.conf", resolv_conf);

  std::thread([&] {
    testing::ScopedResolvConf private_file(folder / "resolv.conf");
    NetworkAdapter adapter;
    adapter.InterfaceIndex = 7;
    ASSERT_TRUE(SetInterfaceDnsSettings(adapter, "198.18.0.2").ok());
    ASSERT_TRUE(SetInterfaceDnsSettingsIPv6(adapter, "fd18::2").ok());
    ASSERT_TRUE(FlushDNSCache().ok());
    ASSERT_TRUE(RevertInterfaceDnsSettings(adapter).ok());
  }).join();

  using nlohmann::json;
  const std::vector<json> expected = {
      json::parse(R"(["SetLinkDNS", 7, [[2, "198.18.0.2"]]])"),
      json::parse(R"(["SetLinkDomains", 7, [["~.", true]]])"),
      json::parse(R"(["SetLinkDefaultRoute", 7, true])"),
      json::parse(R"(["SetLinkDNS", 7, [[2, "198.18.0.2"], [10, "fd18::2"]]])"),
      json::parse(R"(["SetLinkDomains", 7, [["~.", true]]])"),
      json::parse(R"(["SetLinkDefaultRoute", 7, true])"),
      json::parse(R"(["FlushCaches"])"),
      json::parse(R"(["FlushCaches"])"),
      json::parse(R"(["RevertLink", 7])"),
  };
  EXPECT_EQ(Calls(log), expected);
  EXPECT_EQ(testing::ReadFileBytes(folder / "resolv.conf"), resolv_conf);
  EXPECT_FALSE(std::filesystem::exists(folder / "data" / "network"));
}

// Another program resets our link (as a restart of resolved also does): the guard sets both servers again
// within seconds, and once it has ended it no longer does.
TEST_F(ResolvedBackendTest, AGuardSetsTheServersAgainAfterAReset) {
  testing::WriteFileBytes(folder / "resolv.conf", "nameserver 192.0.2.53\n");
  const auto reset_link = [&] {
    return testing::RunProgram({"busctl", "--address=" + resolved.address(), "call",
                                "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                "org.freedesktop.resolve1.Manager", "RevertLink", "i", "7"});
  };
  const nlohmann::json ours =
      nlohmann::json::parse(R"(["SetLinkDNS", 7, [[2, "198.18.0.2"], [10, "fd18::2"]]])");
  const auto count = [&](const nlohmann::json& call) {
    const auto calls = Calls(log);
    return std::count(calls.begin(), calls.end(), call);
  };

  std::thread([&] {
    testing::ScopedResolvConf private_file(folder / "resolv.conf");
    NetworkAdapter adapter;
    adapter.InterfaceIndex = 7;
    ASSERT_TRUE(SetInterfaceDnsSettings(adapter, "198.18.0.2").ok());
    ASSERT_TRUE(SetInterfaceDnsSettingsIPv6(adapter, "fd18::2").ok());
    auto guard = GuardInterfaceDnsSettings(adapter);
    ASSERT_NE(guard, nullptr);
    ASSERT_EQ(reset_link(), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (count(ours) < 2 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(count(ours), 2);
    guard.reset();
    ASSERT_EQ(reset_link(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(count(ours), 2);
  }).join();
}

}  // namespace
}  // namespace zelto::platform
