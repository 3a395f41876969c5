#include "client/service/core/platform/linux/login_sessions.h"

#include <systemd/sd-login.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace zelto::platform::linux_backend {

namespace {

constexpr const char* kLoginDefs = "/etc/login.defs";

std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

std::optional<uid_t> ParseUid(std::string_view text) {
  uid_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

UidRange HumanUidRange(std::string_view login_defs) {
  UidRange range;
  while (!login_defs.empty()) {
    const auto end = login_defs.find('\n');
    const std::string_view line = Trim(login_defs.substr(0, end));
    login_defs = end == std::string_view::npos ? std::string_view{} : login_defs.substr(end + 1);
    const auto gap = line.find_first_of(" \t");
    if (line.empty() || line.front() == '#' || gap == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, gap);
    const std::optional<uid_t> value = ParseUid(Trim(line.substr(gap)));
    if (!value) continue;
    if (name == "UID_MIN") range.first = *value;
    if (name == "UID_MAX") range.last = *value;
  }
  return range;
}

UidRange MachineHumanUidRange() {
  std::ifstream file(kLoginDefs);
  if (!file) return {};
  std::ostringstream text;
  text << file.rdbuf();
  return HumanUidRange(text.str());
}

bool LogindRuns() {
  return sd_get_seats(nullptr) > 0;
}

bool HasLogindSession(uid_t uid) {
  return sd_uid_get_sessions(uid, 0, nullptr) > 0;
}

}  // namespace zelto::platform::linux_backend
