// The process's limit on open files. A service starts with whatever soft limit its starter gives it (1,024
// under systemd and most shells), far below what the capture relays: every direct flow holds a socket of
// its own. The hard limit is the administrator's word; the service takes all of it at start.
#pragma once

#include <sys/resource.h>

#include "client/service/common/error.h"

namespace zelto::cmd {

struct FileLimit {
  rlim_t soft = 0;
  rlim_t hard = 0;
};

// Raises the soft limit to the hard one; the limits before and after.
struct RaisedFileLimit {
  FileLimit before;
  FileLimit after;
};
common::Result<RaisedFileLimit> RaiseOpenFileLimit();

}  // namespace zelto::cmd
