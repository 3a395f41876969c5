#include "desktop/shell/bridge/page_call.h"

#include "client/service/common/json_nesting.h"

namespace zelto::desktop {

std::variant<PageCall, std::string> read_page_call(std::string_view envelope, std::string_view token) {
  // Nested beyond the bound the service applies to outside JSON, a message is not a call: copying or printing
  // it would recurse that deep.
  const nlohmann::json parsed = common::ParseOutsideJSON(envelope);
  const auto given = parsed.is_object() ? parsed.find("token") : parsed.end();
  if (given == parsed.end() || !given->is_string() || given->get_ref<const std::string&>() != token) {
    return std::string("calls are accepted only from the application's top frame");
  }
  const auto message = parsed.find("message");
  if (message == parsed.end() || !message->is_object()) {
    return std::string("invalid call: expected {cmd: string, args: object}");
  }
  const auto cmd = message->find("cmd");
  if (cmd == message->end() || !cmd->is_string()) {
    return std::string("invalid call: expected {cmd: string, args: object}");
  }
  PageCall call{cmd->get<std::string>(), nlohmann::json::object()};
  if (const auto args = message->find("args"); args != message->end() && !args->is_null()) {
    if (!args->is_object()) return "invalid args for command " + call.cmd + ": expected a map";
    call.args = *args;
  }
  return call;
}

}  // namespace zelto::desktop
