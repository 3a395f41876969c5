/*
 * Parses UID_MIN and UID_MAX out of login.defs text, and wraps sd-login in LogindQueries, which
 * HasPersonSession consults. MachineHumanUidRange reads the file and hands its whole text to the
 * parser. MachineLogind's lambdas copy sd-login's malloc'd strings into std::string and free them
 * before returning.
 */
#include "client/service/core/platform/linux/login_sessions.h"

#include <systemd/sd-login.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace zelto::platform::linux_backend {

namespace {

constexpr const char* kLoginDefs = "/etc/login.defs";

// Strips spaces, tabs and carriage returns from both ends; a line of only these becomes empty.
std::string_view Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// from_chars must consume the whole text. "1x" stops at the 'x', and "-1" does not parse into the
// unsigned uid_t, so both give nothing.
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
    // Without a newline the last line is taken and the text left empty, which ends the loop.
    login_defs = end == std::string_view::npos ? std::string_view{} : login_defs.substr(end + 1);
    const auto gap = line.find_first_of(" \t");
    // A name with no value, such as a bare "UID_MAX", has no gap and is skipped.
    if (line.empty() || line.front() == '#' || gap == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, gap);
    const std::optional<uid_t> value = ParseUid(Trim(line.substr(gap)));
    if (!value) continue;
    // A later valid line overrides an earlier one. In "# UID_MIN 10\n  UID_MIN 2000", only the
    // second counts, giving {2000, 60000}.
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
  // A negative (error) or zero seat count counts as logind not running.
  return sd_get_seats(nullptr) > 0;
}

LogindQueries MachineLogind() {
  return {
      .sessions_of =
          [](uid_t uid) {
            std::vector<std::string> ids;
            char** sessions = nullptr;
            // With require_active 0 every session is listed. A negative count skips the loop,
            // leaving sessions null, which free accepts.
            const int count = sd_uid_get_sessions(uid, 0, &sessions);
            for (int i = 0; i < count; ++i) {
              ids.emplace_back(sessions[i]);
              std::free(sessions[i]);
            }
            std::free(sessions);
            return ids;
          },
      .class_of = [](const std::string& session) -> std::optional<std::string> {
        char* text = nullptr;
        // A failed query or a null class is reported as an ended session.
        if (sd_session_get_class(session.c_str(), &text) < 0 || text == nullptr) return std::nullopt;
        std::string session_class(text);
        std::free(text);
        return session_class;
      },
  };
}

bool HasPersonSession(uid_t uid, const LogindQueries& logind) {
  for (const std::string& session : logind.sessions_of(uid)) {
    // A nullopt class never equals "user", so ended sessions never count; the first "user" session
    // ends the search.
    if (logind.class_of(session) == "user") return true;
  }
  return false;
}

}  // namespace zelto::platform::linux_backend
