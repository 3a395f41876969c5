// The people at this machine: users with a logind session, or, where logind does not run, the accounts
// /etc/login.defs reserves for people (UID_MIN to UID_MAX).
#pragma once

#include <sys/types.h>

#include <string_view>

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

// Whether `uid` has at least one logind session (of any kind: graphical, console, remote).
bool HasLogindSession(uid_t uid);

}  // namespace zelto::platform::linux_backend
