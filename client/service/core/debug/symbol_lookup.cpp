#include "client/service/core/debug/symbol_lookup.h"

#include <backtrace.h>

namespace zelto::debug {

namespace {

void IgnoreError(void*, const char*, int) {}

// libbacktrace reads the symbol tables once, on the first look-up; its state lives as long as the process.
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(nullptr, /*threaded=*/1, IgnoreError, nullptr);
  return state;
}

}  // namespace

std::optional<std::string> SymbolAt(std::uintptr_t address) {
  std::optional<std::string> name;
  if (State() == nullptr) return name;
  backtrace_syminfo(
      State(), address,
      [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
        if (symbol != nullptr) *static_cast<std::optional<std::string>*>(data) = symbol;
      },
      IgnoreError, &name);
  return name;
}

}  // namespace zelto::debug
