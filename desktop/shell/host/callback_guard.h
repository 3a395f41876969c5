// The boundary between the toolkits' C code (GLib, GTK, WebKit, GDBus callbacks, thread entry functions) and
// ours: an exception must not unwind into C frames or leave a thread, as either ends the program, so each
// callback body runs guarded and a failure is logged and answered where the callback has an answer.
#pragma once

#include <exception>
#include <string_view>

namespace zelto::desktop {

// Logs an exception that reached a callback boundary (never throws).
void log_escaped_exception(std::string_view where, std::string_view what) noexcept;

// Runs `body`; true when it returned, false when it threw (the exception is logged).
template <typename Body>
bool run_guarded(std::string_view where, Body&& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& failure) {
    log_escaped_exception(where, failure.what());
  } catch (...) {
    log_escaped_exception(where, "unknown exception");
  }
  return false;
}

}  // namespace zelto::desktop
