#include "cmd/zelto-service/status_report.h"

#include <map>
#include <string>
#include <vector>

#include "client/service/common/format.h"

namespace zelto::cmd {
namespace {

// Lines of a report; "%s" in a line stands for the program path.
using ReportLines = std::vector<std::string_view>;

const std::map<ServiceStatus::Kind, ReportLines> kStatusBodies = {
    {ServiceStatus::Kind::kUnknown,
     {"❓ 状态: 未知", "", "可能的原因:", "  - 服务未安装", "  - 系统服务管理器错误", "",
      "建议:", "  重新安装: %s install"}},
    {ServiceStatus::Kind::kRunning,
     {"✅ 状态: 运行中", "", "服务信息:", "  - 名称: zelto", "  - HTTP API: http://127.0.0.1:1777", "",
      "操作:", "  停止服务: %s stop", "  重启服务: %s restart"}},
    {ServiceStatus::Kind::kStopped,
     {"⏸️  状态: 已停止", "", "操作:", "  启动服务: %s start", "  卸载服务: %s uninstall"}},
};

const std::string& Rule() {
  static const std::string rule = [] {
    std::string line;
    for (int i = 0; i < 29; ++i) line += "━";
    return line;
  }();
  return rule;
}

void PrintLines(const ReportLines& lines, std::string_view program_path, std::ostream& out) {
  for (std::string_view line : lines) {
    out << (line.find("%s") == std::string_view::npos ? std::string(line)
                                                      : common::Sprintf(line, program_path))
        << '\n';
  }
}

}  // namespace

void PrintStatusReport(const common::Result<ServiceStatus>& status, std::string_view program_path,
                       std::ostream& out) {
  if (!status) {
    out << common::Sprintf("❌ 无法获取服务状态: %v\n", status.error());
    PrintLines({"\n可能的原因:", "  - 服务未安装，请先运行: install", "  - 需要管理员权限"}, program_path,
               out);
    return;
  }
  PrintLines({Rule(), "   Zelto 系统服务状态", Rule(), ""}, program_path, out);
  if (const auto body = kStatusBodies.find(status->kind); body != kStatusBodies.end()) {
    PrintLines(body->second, program_path, out);
  } else {
    out << common::Sprintf("状态: %v\n", status->name);
  }
  PrintLines({"", Rule()}, program_path, out);
}

}  // namespace zelto::cmd
