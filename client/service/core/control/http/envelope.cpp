#include "client/service/core/control/http/envelope.h"

#include "client/service/core/control/http/json_text.h"

namespace zelto::control {

std::string ParamsString(const SRequestParams& params) {
  try {
    return EncodeJSON(params);
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

nlohmann::ordered_json SResponse::ToJSON() const {
  nlohmann::ordered_json envelope = nlohmann::ordered_json::object();
  envelope["code"] = code;
  envelope["message"] = message;
  envelope["data"] = data;
  return envelope;
}

std::string SResponse::String() const {
  try {
    return EncodeJSON(ToJSON());
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

SResponse SuccessResponse(std::string message) {
  return SResponse{0, std::move(message), nullptr};
}

SResponse ErrorResponse(std::int64_t code, std::string message) {
  return SResponse{code, std::move(message), nullptr};
}

}  // namespace zelto::control
