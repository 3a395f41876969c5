// The people at this machine: users with a logind session of a person, or, where logind does not run, the
// accounts /etc/login.defs reserves for people (UID_MIN to UID_MAX).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::platform::linux_backend {

struct UidRange {
  uid_t first = 1000;
  uid_t last = 60000;

  bool Contains(uid_t uid) const { return uid >= first && uid <= last; }
  bool operator==(const UidRange&) const = default;
};

// UID_MIN and UID_MAX of a login.defs text. A value that is missing or not a plain decimal keeps Debian's
// default; a range that ends before it begins is empty.
UidRange HumanUidRange(std::string_view login_defs);

// Reads /etc/login.defs (the default range when it cannot be read).
UidRange MachineHumanUidRange();

// Whether logind runs: it keeps a record of every seat, seat0 always, under /run/systemd/seats.
bool LogindRuns();

// What logind tells of users and sessions, apart so a test can stand in for it.
struct LogindQueries {
  // The ids of `uid`'s sessions, active or not.
  std::function<std::vector<std::string>(uid_t uid)> sessions_of;
  // A session's class ("user", "greeter", "background", "manager", ...), or nothing once it has ended.
  std::function<std::optional<std::string>(const std::string& session)> class_of;
};

// The machine's logind (sd-login).
LogindQueries MachineLogind();

// Whether `uid` has a session of a person: class "user", at a seat or logged in remotely. A cron job's
// "background" session and the user manager's "manager" session are a program's, not a person's.
bool HasPersonSession(uid_t uid, const LogindQueries& logind);

}  // namespace zelto::platform::linux_backend
