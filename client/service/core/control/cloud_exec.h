// The cloud-API actions behind POST /api/exec. Their table is still empty: every action name is answered as
// an unknown one. The cloud-API module replaces this file when it arrives.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zelto::control {

// The answer of a cloud-API action. "request_id" and "data" are left out when empty.
struct ActionResponse {
  std::string request_id;
  std::int64_t code = 0;
  std::string message;
  std::string data;  // raw JSON text, embedded unchanged

  nlohmann::ordered_json ToJSON() const;
};

// Runs the named cloud-API action with the raw JSON text of its parameters (empty when the request had none).
ActionResponse ExecCloudAction(std::string_view action, std::string_view raw_params);

}  // namespace zelto::control
