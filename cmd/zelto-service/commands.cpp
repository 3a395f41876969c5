#include "cmd/zelto-service/commands.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>

#include "client/service/common/build_info.h"
#include "client/service/common/format.h"
#include "cmd/zelto-service/status_report.h"

namespace zelto::cmd {
namespace {

constexpr std::array<std::string_view, 20> kUsageLines = {
    "用法: zelto-service [command]",
    "",
    "系统服务管理命令：",
    "  install     安装系统服务（需要管理员权限）",
    "  uninstall   卸载系统服务（需要管理员权限）",
    "  start       启动系统服务（需要管理员权限）",
    "  stop        停止系统服务（需要管理员权限）",
    "  restart     重启系统服务（需要管理员权限）",
    "  status      查看服务状态",
    "",
    "其他命令：",
    "  run         在前台运行服务（由系统服务管理器调用）",
    "  version     显示版本信息",
    "  help        显示本帮助信息",
    "",
    "注意事项：",
    "  - 系统服务管理命令（install/uninstall/start/stop/restart）需要管理员权限",
    "  - macOS: 使用 sudo zelto-service install",
    "  - Linux: 使用 sudo zelto-service install",
    "  - Windows: 以管理员身份运行命令提示符",
};

constexpr std::size_t kShortCommitLength = 7;

int PrintUsage(const CommandContext& context) {
  for (std::string_view line : kUsageLines) context.out << line << '\n';
  return 0;
}

int PrintVersion(const CommandContext& context) {
  context.out << VersionLine(common::BuildVersion(), common::BuildCommit()) << '\n';
  return 0;
}

int PrintStatus(const CommandContext& context) {
  PrintStatusReport(context.manager.Status(), context.program_path, context.out);
  return 0;
}

// The failure line, then what to try; the exit code of a failed administrative command.
int ReportFailure(const CommandContext& context, std::string_view failure_format, const common::Error& error,
                  std::string_view command) {
  context.out << common::Sprintf(failure_format, error) << "\n提示:\n";
  if (command == "start") context.out << "  - 如果服务未安装，请先运行: install\n";
  context.out << "  - macOS/Linux: 使用 sudo zelto-service " << command << '\n'
              << "  - Windows: 以管理员身份运行命令提示符\n";
  return 1;
}

void PrintNextSteps(const CommandContext& context) {
  context.out << "\n后续操作:\n"
              << common::Sprintf("  启动服务: %s start\n", context.program_path)
              << common::Sprintf("  查看状态: %s status\n", context.program_path);
}

// What install and uninstall say and do beside the package's service unit.
struct PackagedCase {
  std::string_view command;
  std::string_view failure_format;
  std::string_view notice_format;  // the package unit runs this program; its path goes in
  bool shows_next_steps;
};

constexpr PackagedCase kInstallBesidePackage{
    "install", "❌ 安装服务失败: %v\n",
    "ℹ️  服务已由软件包安装: %s 运行本程序，未做任何更改。\n", true};
constexpr PackagedCase kUninstallBesidePackage{"uninstall", "❌ 卸载服务失败: %v\n",
                                               "ℹ️  服务由软件包安装: %s "
                                               "运行本程序，未做任何更改；如需卸载，请卸载该软件包。\n",
                                               false};

// A copy run from elsewhere: its units would shadow the package's, and their uninstall would disable the
// package's units too (systemd's enablement goes by the unit's name), so it installs none.
constexpr std::string_view kCopyRefused =
    "❌ 安装服务失败: 软件包已安装服务: %s 运行另一份程序。本程序的单元会遮盖软件包的单元，"
    "卸载时还会停用它们，因此未做任何更改。\n"
    "提示:\n"
    "  - 如需以本程序作为服务，请先卸载该软件包\n"
    "  - 在前台运行本程序: %s run\n";
// A copy's uninstall when no unit of install's stands in front of the package's: nothing of its own to take
// away, and the service is the package's.
constexpr std::string_view kCopyUninstallNotice =
    "ℹ️  服务由软件包安装: %s，未做任何更改；如需卸载，请卸载该软件包。\n";

// Beside the package's unit, a unit of our own would shadow it and outlive the package, and taking the
// service away is the package's removal. Nothing is changed (not even the service's state): where the
// package's unit runs this program the command counts as done (exit code 0), a copy's install is refused
// (exit code 1). Only a copy's uninstall of the units an earlier install wrote in front of the package's
// goes on. Returns the exit code when the package's unit decides, none when the command goes on.
std::optional<int> LeaveToPackage(const CommandContext& context, const PackagedCase& packaged) {
  const common::Result<std::optional<PackagedUnit>> package_unit = context.manager.PackageUnit();
  if (!package_unit) {
    return ReportFailure(context, packaged.failure_format, package_unit.error(), packaged.command);
  }
  if (!*package_unit) return std::nullopt;
  const PackagedUnit& unit = **package_unit;
  const std::string path = unit.path.string();
  if (unit.runs_this_program) {
    context.out << common::Sprintf(packaged.notice_format, path);
    if (packaged.shows_next_steps) PrintNextSteps(context);
    return 0;
  }
  if (packaged.command == kInstallBesidePackage.command) {
    context.out << common::Sprintf(kCopyRefused, path, context.program_path);
    return 1;
  }
  if (unit.shadowed_by_install) return std::nullopt;
  context.out << common::Sprintf(kCopyUninstallNotice, path);
  return 0;
}

int Install(const CommandContext& context) {
  if (const std::optional<int> code = LeaveToPackage(context, kInstallBesidePackage)) return *code;
  if (common::Status installed = context.manager.Install(); !installed) {
    return ReportFailure(context, kInstallBesidePackage.failure_format, installed.error(), "install");
  }
  if (common::Status configured = context.manager.ConfigureRecovery(); !configured) {
    context.out << common::Sprintf("⚠️  警告: 无法配置服务恢复选项: %v\n",
                                   configured.error());
  }
  context.out << "✅ 服务安装成功!\n";
  PrintNextSteps(context);
  return 0;
}

int Uninstall(const CommandContext& context) {
  if (const std::optional<int> code = LeaveToPackage(context, kUninstallBesidePackage)) return *code;
  const common::Result<ServiceStatus> status = context.manager.Status();
  if (status && status->kind == ServiceStatus::Kind::kRunning) {
    context.out << "正在停止服务...\n";
    // A failed stop does not hold up the removal.
    if (common::Status stopped = context.manager.Stop(); !stopped) {
      context.out << common::Sprintf("⚠️  停止服务失败: %v\n", stopped.error());
    }
  }
  if (common::Status removed = context.manager.Uninstall(); !removed) {
    return ReportFailure(context, kUninstallBesidePackage.failure_format, removed.error(), "uninstall");
  }
  context.out << "✅ 服务卸载成功!\n";
  return 0;
}

// start, stop and restart differ only in the operation and the texts.
struct ControlCommand {
  std::string_view word;
  common::Status (ServiceManager::*operation)();
  std::string_view failure_format;
  std::string_view success_line;
  bool shows_status_hint;
};

constexpr ControlCommand kStart{"start", &ServiceManager::Start, "❌ 启动服务失败: %v\n", "✅ 服务启动成功!",
                                true};
constexpr ControlCommand kStop{"stop", &ServiceManager::Stop, "❌ 停止服务失败: %v\n", "✅ 服务停止成功!",
                               false};
constexpr ControlCommand kRestart{"restart", &ServiceManager::Restart, "❌ 重启服务失败: %v\n",
                                  "✅ 服务重启成功!", true};

int RunControlCommand(const CommandContext& context, const ControlCommand& command) {
  if (common::Status done = (context.manager.*command.operation)(); !done) {
    return ReportFailure(context, command.failure_format, done.error(), command.word);
  }
  context.out << command.success_line << '\n';
  if (command.shows_status_hint) {
    context.out << common::Sprintf("查看状态: %s status\n", context.program_path);
  }
  return 0;
}

using Handler = int (*)(const CommandContext&);

struct Command {
  std::string_view word;
  Handler handler;
  bool changes_service;  // logged in the service log
};

constexpr std::array<Command, 8> kCommands = {{
    {"help", PrintUsage, false},
    {"install", Install, true},
    {"uninstall", Uninstall, true},
    {"start", [](const CommandContext& context) { return RunControlCommand(context, kStart); }, true},
    {"stop", [](const CommandContext& context) { return RunControlCommand(context, kStop); }, true},
    {"restart", [](const CommandContext& context) { return RunControlCommand(context, kRestart); }, true},
    {"status", PrintStatus, false},
    {"version", PrintVersion, false},
}};

bool SecondArgumentAsksForHelp(std::span<const std::string_view> args) {
  return args.size() > 2 && args[2] == "help";
}

// The command the arguments name; none for the usage (no word, an unknown one, or a second "help").
const Command* FindCommand(std::span<const std::string_view> args) {
  if (args.size() < 2 || SecondArgumentAsksForHelp(args)) return nullptr;
  const auto command = std::find_if(kCommands.begin(), kCommands.end(),
                                    [word = args[1]](const Command& entry) { return entry.word == word; });
  return command != kCommands.end() ? &*command : nullptr;
}

}  // namespace

bool RunsService(std::span<const std::string_view> args) {
  return args.size() < 2 || (args[1] == "run" && !SecondArgumentAsksForHelp(args));
}

bool RunsFromSocketUnit(std::span<const std::string_view> args) {
  return RunsService(args) && args.size() > 2 && args[2] == kFromSocketUnitArgument;
}

bool OpensServiceLog(std::span<const std::string_view> args) {
  if (RunsService(args)) return true;
  const Command* command = FindCommand(args);
  return command != nullptr && command->changes_service;
}

int RunCommand(std::span<const std::string_view> args, const CommandContext& context) {
  const Command* command = FindCommand(args);
  return command != nullptr ? command->handler(context) : PrintUsage(context);
}

std::string VersionLine(std::string_view version, std::string_view commit) {
  std::string line = common::Sprintf("zelto-service version: %s", version);
  if (!commit.empty() && commit != "unknown") line += "+" + std::string(commit.substr(0, kShortCommitLength));
  return line;
}

}  // namespace zelto::cmd
