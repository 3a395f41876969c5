#include "cmd/zelto-service/exit_process.h"

#include <unistd.h>

#include <cstdio>

#include "client/service/log/log.h"

namespace zelto::cmd {

void ExitProcess(int code) {
  log::Flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

}  // namespace zelto::cmd
