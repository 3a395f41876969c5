// Events from the shell to the page: one DOM event "zelto:event" per listener registered for the name,
// detail {event, id, payload}.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

namespace zelto::desktop {

class EventHub {
 public:
  using ScriptRunner = std::function<void(const std::string& script)>;
  explicit EventHub(ScriptRunner run_script) : run_script_(std::move(run_script)) {}

  std::uint32_t listen(const std::string& event);
  void unlisten(const std::string& event, std::uint32_t id);
  void emit(const std::string& event, const nlohmann::json& payload);
  // Listeners belong to a page; a new page starts with none.
  void clear() { listeners_.clear(); }

 private:
  ScriptRunner run_script_;
  std::map<std::uint32_t, std::string> listeners_;
  std::uint32_t next_id_ = 1;
};

}  // namespace zelto::desktop
