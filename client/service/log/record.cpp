#include "client/service/log/record.h"

#include <array>
#include <nlohmann/json.hpp>

#include "client/service/log/level.h"
#include "client/service/log/time_format.h"

namespace zelto::log {
namespace {

constexpr std::array<std::string_view, 4> kSourceRoots = {"/core/", "/cmd/", "/sdk/", "/api/"};

void AppendJsonString(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  if (out.size() > 1) out += ',';
  AppendJsonString(out, key);
  out += ':';
  AppendJsonString(out, value);
}

// The part of a source path a record shows: from the first source root on, else the base name.
std::string_view ShownSourcePath(std::string_view file) {
  for (const std::string_view root : kSourceRoots) {
    if (const auto at = file.find(root); at != std::string_view::npos) return file.substr(at + 1);
  }
  const auto slash = file.find_last_of('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

std::string CallerText(std::string_view file, std::uint_least32_t line) {
  return std::string(ShownSourcePath(file)) + ':' + std::to_string(line);
}

std::string EncodeRecord(const Record& record) {
  std::string out = "{";
  AppendMember(out, "level", WrittenLevelName(record.level));
  AppendMember(out, "ts", FormatRecordTime(record.time));
  if (!record.logger.empty()) AppendMember(out, "logger", record.logger);
  AppendMember(out, "caller", CallerText(record.file, record.line));
  AppendMember(out, "msg", record.message);
  out += "}\n";
  return out;
}

}  // namespace zelto::log
