// The text of a JSON parser failure without the input it quotes: the parser repeats the bytes it read before
// the failure ("last read: '...'"), which in a request or a cloud answer can be a verification code or a
// token, and these texts reach the log and the caller.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zelto::common {

std::string JSONErrorWithoutInput(const nlohmann::json::exception& error);

}  // namespace zelto::common
