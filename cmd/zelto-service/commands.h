// The command words of zelto-service other than running the service itself: service administration,
// status, version and usage. Everything goes to standard output in the service's own console texts.
#pragma once

#include <ostream>
#include <span>
#include <string>
#include <string_view>

#include "cmd/zelto-service/service_manager.h"

namespace zelto::cmd {

struct CommandContext {
  std::string_view program_path;  // the first process argument, as invoked; filled into the hints
  ServiceManager& manager;
  std::ostream& out;
};

// True when the arguments (program path first) ask to run the service: no command word, or "run",
// unless a second argument asks for help.
bool RunsService(std::span<const std::string_view> args);

// True when the arguments run the service as its unit does (`run --from-socket-unit`): it serves only on the
// sockets the socket units hand it.
bool RunsFromSocketUnit(std::span<const std::string_view> args);

// True when the command line writes the service log: running the service and the commands that change the
// installed service (install, uninstall, start, stop, restart). The others (help, version, status, unknown
// words) only print, and leave the machine's data folder alone.
bool OpensServiceLog(std::span<const std::string_view> args);

// Carries out any other command line and returns the process's exit code; unknown words print the usage.
int RunCommand(std::span<const std::string_view> args, const CommandContext& context);

// "zelto-service version: <version>", followed by "+" and the commit's first seven characters when the
// build knows its commit.
std::string VersionLine(std::string_view version, std::string_view commit);

}  // namespace zelto::cmd
