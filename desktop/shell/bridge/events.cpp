#include "desktop/shell/bridge/events.h"

namespace zelto::desktop {

std::uint32_t EventHub::listen(const std::string& event) {
  std::uint32_t id = next_id_++;
  listeners_[id] = event;
  return id;
}

void EventHub::unlisten(const std::string& event, std::uint32_t id) {
  if (auto it = listeners_.find(id); it != listeners_.end() && it->second == event) listeners_.erase(it);
}

void EventHub::emit(const std::string& event, const nlohmann::json& payload) {
  for (const auto& [id, name] : listeners_) {
    if (name != event) continue;
    nlohmann::json detail = {{"event", event}, {"id", id}, {"payload", payload}};
    // dump() escapes everything JSON needs; U+2028/2029 are valid in JS string and object literals too.
    run_script_("window.dispatchEvent(new CustomEvent(\"zelto:event\", { detail: " +
                detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " }));");
  }
}

}  // namespace zelto::desktop
