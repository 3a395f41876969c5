// JSON reading with the strict rules the shell's readers share: one value, only white space after it, and no
// object that names a key twice (nlohmann keeps the last duplicate silently, which would hide a broken peer),
// and no nesting deeper than the bound on outside JSON (copying or printing a value recurses).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::desktop {

// The parsed value, or nothing with the reason in `error`.
std::optional<nlohmann::json> parse_strict_json(std::string_view text, std::string& error);

}  // namespace zelto::desktop
