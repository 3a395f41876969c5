// Names of the functions at addresses of this process, for the symbol page that profile viewers ask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zelto::debug {

// The (mangled) name of the symbol that covers `address` in the symbol tables of the program and its
// libraries; nullopt when none does. The address is only looked up, never read.
std::optional<std::string> SymbolAt(std::uintptr_t address);

}  // namespace zelto::debug
