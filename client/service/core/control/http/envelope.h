// The answer envelope of every control action and the loose parameter object an action receives.
//
//   return SuccessResponse("Status retrieved successfully", status);  // data = status as JSON
//   return ErrorResponse(400, "Invalid parameters");                 // data = null
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

namespace zelto::control {

// The parameters of one action: a JSON object (empty when the request carried none).
using SRequestParams = nlohmann::json;

// The JSON text of the parameters; empty when they cannot be encoded.
std::string ParamsString(const SRequestParams& params);

struct SResponse {
  std::int64_t code = 0;
  std::string message;
  // Embedded unchanged as "data"; null when the action gives no value. Ordered, so records keep the key order
  // their encoders write.
  nlohmann::ordered_json data;

  // {"code":..,"message":..,"data":..} in this order.
  nlohmann::ordered_json ToJSON() const;
  // The envelope's JSON text (the form the HTTP interface writes, without the line feed); empty when it
  // cannot be encoded.
  std::string String() const;
};

SResponse SuccessResponse(std::string message);

// `value` is encoded with its to_json; a value that cannot be encoded gives data null. Types whose to_json
// only knows nlohmann::json are accepted too (their keys then come out sorted).
template <class T>
SResponse SuccessResponse(std::string message, const T& value) {
  SResponse response = SuccessResponse(std::move(message));
  try {
    if constexpr (std::is_constructible_v<nlohmann::ordered_json, const T&>) {
      response.data = nlohmann::ordered_json(value);
    } else {
      response.data = nlohmann::ordered_json(nlohmann::json(value));
    }
  } catch (const nlohmann::json::exception&) {
    response.data = nullptr;
  }
  return response;
}

SResponse ErrorResponse(std::int64_t code, std::string message);

}  // namespace zelto::control
