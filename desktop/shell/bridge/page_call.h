// The calls the page posts to the shell, as the bridge receives them: the top frame's script wraps each
// message as {token, message: {cmd, args}} (bridge.h). Everything in it comes from the page, so every field
// of a wrong type makes a refused call, never an exception.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace zelto::desktop {

struct PageCall {
  std::string cmd;
  nlohmann::json args;  // an object
};

// The call in `envelope` (the script message as JSON text) when it carries `token`; otherwise the text the
// call is refused with.
std::variant<PageCall, std::string> read_page_call(std::string_view envelope, std::string_view token);

}  // namespace zelto::desktop
