// The crash log: one file "panic-<unix seconds>.log" per crash in the service's log folder, which the
// desktop program lists and reads. Written before anything else of the crash path, so a kill during the
// reports still leaves it.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::cmd {

// "Panic at <RFC 3339, local, whole seconds>\nOS: linux/amd64\n\nError: <value>\n\nStack Trace:\n<stack>\n".
std::string FormatCrashLog(std::chrono::system_clock::time_point when, std::string_view value,
                           std::string_view stack);

// Writes the crash log into `folder` (made with its parents, 0755), or into the current folder when the
// folder cannot be made; answers the file's path.
common::Result<std::filesystem::path> WriteCrashLog(const std::filesystem::path& folder,
                                                    std::chrono::system_clock::time_point when,
                                                    std::string_view value, std::string_view stack);

// Fixes, outside any signal handler, what the signal-safe writer needs: the folder and the zone offset.
void PrepareSignalCrashLog(const std::filesystem::path& folder);
// Async-signal-safe: writes the crash log of a fatal signal (its stack from backtrace_symbols_fd).
void WriteSignalCrashLog(int signal_number);

}  // namespace zelto::cmd
