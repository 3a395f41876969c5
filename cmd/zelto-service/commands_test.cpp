#include "cmd/zelto-service/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <vector>

#include "cmd/zelto-service/status_report.h"

namespace zelto::cmd {
namespace {

// Answers from a script of results and records which operations ran.
class FakeServiceManager : public ServiceManager {
 public:
  common::Status Install() override { return Record("install", install); }
  common::Result<std::optional<PackagedUnit>> PackageUnit() override {
    calls.push_back("package unit");
    return package_unit;
  }
  common::Status ConfigureRecovery() override { return Record("recovery", recovery); }
  common::Status Uninstall() override { return Record("uninstall", uninstall); }
  common::Status Start() override { return Record("start", start); }
  common::Status Stop() override { return Record("stop", stop); }
  common::Status Restart() override { return Record("restart", restart); }
  common::Result<ServiceStatus> Status() override {
    calls.push_back("status");
    return status;
  }

  std::optional<common::Error> install, recovery, uninstall, start, stop, restart;
  common::Result<std::optional<PackagedUnit>> package_unit = std::optional<PackagedUnit>();
  common::Result<ServiceStatus> status = ServiceStatus{ServiceStatus::Kind::kStopped, "inactive"};
  std::vector<std::string> calls;

 private:
  common::Status Record(const char* name, const std::optional<common::Error>& failure) {
    calls.push_back(name);
    if (failure) return *failure;
    return {};
  }
};

struct Ran {
  int code;
  std::string out;
};

Ran RunWords(FakeServiceManager& manager, std::vector<std::string_view> words) {
  std::ostringstream out;
  words.insert(words.begin(), "./zelto-service");
  const int code = RunCommand(words, {"./zelto-service", manager, out});
  return {code, out.str()};
}

const ServiceStatus kRunning{ServiceStatus::Kind::kRunning, "active"};

TEST(CommandsTest, UninstallStopsARunningServiceFirstAndGoesOnWhenThatFails) {
  const struct {
    common::Result<ServiceStatus> status;
    std::optional<common::Error> stop;
    std::vector<std::string> calls;
    std::string out;
  } cases[] = {
      {kRunning,
       std::nullopt,
       {"package unit", "status", "stop", "uninstall"},
       "正在停止服务...\n✅ 服务卸载成功!\n"},
      {kRunning,
       common::Error("timed out"),
       {"package unit", "status", "stop", "uninstall"},
       "正在停止服务...\n⚠️  停止服务失败: timed out\n✅ 服务卸载成功!\n"},
      {ServiceStatus{ServiceStatus::Kind::kStopped, "inactive"},
       std::nullopt,
       {"package unit", "status", "uninstall"},
       "✅ 服务卸载成功!\n"},
      {common::Error("no systemd"),
       std::nullopt,
       {"package unit", "status", "uninstall"},
       "✅ 服务卸载成功!\n"},
  };
  for (const auto& c : cases) {
    FakeServiceManager manager;
    manager.status = c.status;
    manager.stop = c.stop;
    const Ran ran = RunWords(manager, {"uninstall"});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(manager.calls, c.calls);
  }
}

TEST(CommandsTest, InstallCountsAsDoneWhenOnlyRecoveryFails) {
  FakeServiceManager manager;
  manager.recovery.emplace("access denied");
  const Ran ran = RunWords(manager, {"install"});
  EXPECT_EQ(ran.code, 0);
  EXPECT_EQ(ran.out,
            "⚠️  警告: 无法配置服务恢复选项: access denied\n"
            "✅ 服务安装成功!\n"
            "\n后续操作:\n"
            "  启动服务: ./zelto-service start\n"
            "  查看状态: ./zelto-service status\n");
}

// Beside the package's unit, install and uninstall ask nothing of systemd: not even a running service is
// stopped.
TEST(CommandsTest, InstallAndUninstallChangeNothingWhereThePackagesUnitRunsThisProgram) {
  const struct {
    std::string_view word;
    std::string out;
    std::string failure_line;
  } cases[] = {
      {"install",
       "ℹ️  服务已由软件包安装: /lib/systemd/system/zelto.service "
       "运行本程序，未做任何更改。\n"
       "\n后续操作:\n"
       "  启动服务: ./zelto-service start\n"
       "  查看状态: ./zelto-service status\n",
       "❌ 安装服务失败: open: permission denied"},
      {"uninstall",
       "ℹ️  服务由软件包安装: /lib/systemd/system/zelto.service "
       "运行本程序，未做任何更改；如需卸载，请卸载该软件包。\n",
       "❌ 卸载服务失败: open: permission denied"},
  };
  for (const auto& c : cases) {
    FakeServiceManager manager;
    manager.status = kRunning;
    manager.package_unit = std::optional<PackagedUnit>({"/lib/systemd/system/zelto.service", true, false});
    const Ran ran = RunWords(manager, {c.word});
    EXPECT_EQ(ran.code, 0) << c.word;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(manager.calls, std::vector<std::string>{"package unit"}) << c.word;

    // A unit that cannot be read stops the command rather than acting on the package's service unseen.
    FakeServiceManager unreadable;
    unreadable.status = kRunning;
    unreadable.package_unit = common::Error("open: permission denied");
    const Ran refused = RunWords(unreadable, {c.word});
    EXPECT_EQ(refused.code, 1) << c.word;
    EXPECT_EQ(refused.out.substr(0, refused.out.find('\n')), c.failure_line);
    EXPECT_EQ(unreadable.calls, std::vector<std::string>{"package unit"}) << c.word;
  }
}

// A copy run from elsewhere: its units would shadow the package's and their uninstall would disable them, so
// its install is refused; its uninstall leaves the package's service alone unless an earlier install wrote
// units in front of the package's.
TEST(CommandsTest, ACopyBesideThePackageInstallsNothingAndUninstallsOnlyInstallsUnits) {
  const PackagedUnit beside{"/lib/systemd/system/zelto.service", false, false};
  const PackagedUnit shadowed{"/lib/systemd/system/zelto.service", false, true};
  const struct {
    std::string_view word;
    PackagedUnit unit;
    int code;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {"install",
       beside,
       1,
       "❌ 安装服务失败: 软件包已安装服务: /lib/systemd/system/zelto.service "
       "运行另一份程序。本程序的单元会遮盖软件包的单元，卸载时还会停用它们，因此未做任何更改。\n"
       "提示:\n"
       "  - 如需以本程序作为服务，请先卸载该软件包\n"
       "  - 在前台运行本程序: ./zelto-service run\n",
       {"package unit"}},
      {"install", shadowed, 1, "", {"package unit"}},
      {"uninstall",
       beside,
       0,
       "ℹ️  服务由软件包安装: /lib/systemd/system/zelto.service，"
       "未做任何更改；如需卸载，请卸载该软件包。\n",
       {"package unit"}},
      {"uninstall",
       shadowed,
       0,
       "正在停止服务...\n✅ 服务卸载成功!\n",
       {"package unit", "status", "stop", "uninstall"}},
  };
  for (const auto& c : cases) {
    FakeServiceManager manager;
    manager.status = kRunning;
    manager.package_unit = std::optional<PackagedUnit>(c.unit);
    const Ran ran = RunWords(manager, {c.word});
    EXPECT_EQ(ran.code, c.code) << c.word;
    if (!c.out.empty()) EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(manager.calls, c.calls) << c.word << " " << c.unit.shadowed_by_install;
  }
}

TEST(CommandsTest, FailedCommandsPrintTheirHintsAndExitOne) {
  const struct {
    std::string_view word;
    std::optional<common::Error> FakeServiceManager::*failure;
    std::string out;
    std::vector<std::string> calls;
  } cases[] = {
      {"install",
       &FakeServiceManager::install,
       "❌ 安装服务失败: exists\n\n提示:\n  - macOS/Linux: 使用 sudo zelto-service install\n"
       "  - Windows: 以管理员身份运行命令提示符\n",
       {"package unit", "install"}},
      {"uninstall",
       &FakeServiceManager::uninstall,
       "❌ 卸载服务失败: exists\n\n提示:\n  - macOS/Linux: 使用 sudo zelto-service uninstall\n"
       "  - Windows: 以管理员身份运行命令提示符\n",
       {"package unit", "status", "uninstall"}},
      {"start",
       &FakeServiceManager::start,
       "❌ 启动服务失败: exists\n\n提示:\n  - 如果服务未安装，请先运行: install\n"
       "  - macOS/Linux: 使用 sudo zelto-service start\n  - Windows: 以管理员身份运行命令提示符\n",
       {"start"}},
      {"stop",
       &FakeServiceManager::stop,
       "❌ 停止服务失败: exists\n\n提示:\n  - macOS/Linux: 使用 sudo zelto-service stop\n"
       "  - Windows: 以管理员身份运行命令提示符\n",
       {"stop"}},
      {"restart",
       &FakeServiceManager::restart,
       "❌ 重启服务失败: exists\n\n提示:\n  - macOS/Linux: 使用 sudo zelto-service restart\n"
       "  - Windows: 以管理员身份运行命令提示符\n",
       {"restart"}},
  };
  for (const auto& c : cases) {
    FakeServiceManager manager;
    manager.*c.failure = common::Error("exists");
    const Ran ran = RunWords(manager, {c.word});
    EXPECT_EQ(ran.code, 1) << c.word;
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(manager.calls, c.calls) << c.word;
  }
}

TEST(CommandsTest, ControlCommandsReportSuccess) {
  const struct {
    std::string_view word;
    std::string out;
  } cases[] = {
      {"start", "✅ 服务启动成功!\n查看状态: ./zelto-service status\n"},
      {"stop", "✅ 服务停止成功!\n"},
      {"restart", "✅ 服务重启成功!\n查看状态: ./zelto-service status\n"},
  };
  for (const auto& c : cases) {
    FakeServiceManager manager;
    const Ran ran = RunWords(manager, {c.word});
    EXPECT_EQ(ran.code, 0);
    EXPECT_EQ(ran.out, c.out);
    EXPECT_EQ(manager.calls, std::vector<std::string>{std::string(c.word)});
  }
}

TEST(CommandsTest, OnlyNoWordOrRunWithoutHelpRunsTheService) {
  const struct {
    std::vector<std::string_view> args;
    bool runs;
  } cases[] = {
      {{"zelto-service"}, true},
      {{"zelto-service", "run"}, true},
      {{"zelto-service", "run", "now"}, true},
      {{"zelto-service", "run", "help"}, false},
      {{"zelto-service", "Run"}, false},
      {{"zelto-service", ""}, false},
      {{"zelto-service", "help"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunsService(c.args), c.runs) << c.args.size();
}

TEST(CommandsTest, OnlyTheUnitsArgumentRunsFromTheSocketUnit) {
  const struct {
    std::vector<std::string_view> args;
    bool from_socket_unit;
  } cases[] = {
      {{"zelto-service", "run", "--from-socket-unit"}, true},
      {{"zelto-service", "run"}, false},
      {{"zelto-service"}, false},
      {{"zelto-service", "run", "--from-socket-unit=1"}, false},
      {{"zelto-service", "status", "--from-socket-unit"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RunsFromSocketUnit(c.args), c.from_socket_unit) << c.args.size();
}

TEST(CommandsTest, VersionLineShortensAKnownCommit) {
  const struct {
    std::string_view version, commit, line;
  } cases[] = {
      {"0.3.18", "cc4b6ff5d2e1", "zelto-service version: 0.3.18+cc4b6ff"},
      {"0.3.18", "abc", "zelto-service version: 0.3.18+abc"},
      {"0.3.18", "unknown", "zelto-service version: 0.3.18"},
      {"dev", "", "zelto-service version: dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(VersionLine(c.version, c.commit), c.line);
}

// The running and stopped frames are checked through the binary (tests/service); these are the rest.
TEST(StatusReportTest, FramesTheRarerAnswers) {
  const std::string rule = "━━━━━━━━━━━━━━━━━━━━━━━━━━━━━";
  const std::string head = rule + "\n   Zelto 系统服务状态\n" + rule + "\n\n";
  const struct {
    common::Result<ServiceStatus> status;
    std::string out;
  } cases[] = {
      {ServiceStatus{ServiceStatus::Kind::kUnknown, "bad-setting"},
       head +
           "❓ 状态: 未知\n\n可能的原因:\n  - 服务未安装\n  - 系统服务管理器错误\n\n建议:\n"
           "  重新安装: /opt/zelto-service install\n\n" +
           rule + "\n"},
      {ServiceStatus{ServiceStatus::Kind::kOther, "activating"}, head + "状态: activating\n\n" + rule + "\n"},
      {common::Error("service zelto is not installed"),
       "❌ 无法获取服务状态: service zelto is not installed\n\n可能的原因:\n  - 服务未安装，请先运行: "
       "install\n"
       "  - 需要管理员权限\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintStatusReport(c.status, "/opt/zelto-service", out);
    EXPECT_EQ(out.str(), c.out);
  }
}

}  // namespace
}  // namespace zelto::cmd
