// Ending the process from anywhere, including worker threads.
#pragma once

#include <chrono>

namespace zelto::cmd {

// The least time a failed start of the service run by its unit lasts (from the process's start to its exit).
// systemd restarts the service 3 s after each exit, but from version 257 a start job that meets the restart
// waiting (a connection queued on a socket unit) starts it at once: a service failing at every start would
// be restarted back to back. Waiting here bounds the rate on every version, where a start limit would leave
// the service down for good.
inline constexpr std::chrono::seconds kFailedStartFloor{3};

// Flushes the log and standard streams, then ends the process with `code` at once. Static destructors
// and atexit handlers do not run: other threads may still be using the objects they would destroy.
[[noreturn]] void ExitProcess(int code);

// ExitProcess(code) once `not_before` has passed (at once when it has).
[[noreturn]] void ExitProcessNotBefore(std::chrono::steady_clock::time_point not_before, int code);

}  // namespace zelto::cmd
