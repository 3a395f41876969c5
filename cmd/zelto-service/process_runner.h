// Runs a helper program (systemctl) and collects what it writes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::cmd {

struct ProgramOutput {
  int exit_code = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs `program` with `arguments` and waits for it. The program must be named by an absolute path: it is
// started with fork and execv, never through a shell or a PATH look-up. Fails when it cannot be started or
// is ended by a signal; any exit code is a result.
common::Result<ProgramOutput> RunProgram(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments);

}  // namespace zelto::cmd
