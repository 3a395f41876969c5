// The panic path of the service: what C++ cannot catch as a value ends here. An exception that escapes the
// entry or run task, and std::terminate, take the full path (crash log, reports, network repair, exit code
// 3); the fatal signals SEGV, BUS, FPE, ILL and ABRT write the crash log from an alternate stack with
// async-signal-safe calls and are raised again. The service manager restarts the service either way.
#pragma once

#include <functional>
#include <string_view>

#include "client/service/core/route/removal_report.h"

namespace zelto::cmd {

// Installs the std::terminate handler and the fatal-signal handlers, with an alternate signal stack for the
// calling thread, and the repair the crash path runs (routes and DNS of the adapter).
void InstallPanicHandlers(std::function<route::RemovalReport()> restore_network);
// Gives the calling thread an alternate signal stack of its own (each thread that may overflow its stack
// needs one); a thread that has one keeps it.
void UseAlternateSignalStack();

// The full path for a panic value: logs, crash log, fatal reports, repair, exit code 3. A second panic
// while one is handled waits for the first to end the process.
[[noreturn]] void HandlePanic(std::string_view type, std::string_view value);

// Runs `body`; an exception escaping it goes to HandlePanic.
void RunWithPanicHandler(const std::function<void()>& body);

}  // namespace zelto::cmd
