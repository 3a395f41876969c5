// Hides the credentials of tunnel URLs before parameters or answers reach the log.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelto::control {

// Turns one URL into its loggable form.
using URLMasker = std::function<std::string(std::string_view)>;

// A copy of `value` in which every text under a key "url", at any depth (inside objects and lists), is
// replaced by `masker` of it.
nlohmann::json MaskURLValues(const nlohmann::json& value, const URLMasker& masker);
nlohmann::ordered_json MaskURLValues(const nlohmann::ordered_json& value, const URLMasker& masker);

}  // namespace zelto::control
