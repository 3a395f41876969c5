#include "client/service/core/control/cloud_exec.h"

#include "client/service/common/json_nesting.h"
#include "client/service/log/log.h"

namespace zelto::control {

nlohmann::ordered_json ActionResponse::ToJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!request_id.empty()) out["request_id"] = request_id;
  out["code"] = code;
  out["message"] = message;
  if (!data.empty()) {
    common::RefuseDeepJSON(data);
    out["data"] = nlohmann::ordered_json::parse(data);
  }
  return out;
}

ActionResponse ExecCloudAction(std::string_view action, std::string_view /*raw_params*/) {
  log::Info("[api] unknown action: %s", action);
  ActionResponse response;
  response.code = 400;
  response.message = "Unknown action: " + std::string(action);
  log::Debug("[api] action: %s", action);
  return response;
}

}  // namespace zelto::control
