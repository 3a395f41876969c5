/*
 * Copies a JSON value and walks the copy recursively, replacing each string member under the key
 * "url" with the masker's result. Both JSON flavours share the templates.
 */
#include "client/service/core/control/http/url_masking.h"

namespace zelto::control {

namespace {

constexpr std::string_view kURLKey = "url";

template <class Json>
void MaskInPlace(Json& value, const URLMasker& masker) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      // A "url" member that is not a string, such as a number, is descended into instead, which
      // leaves scalars unchanged. Strings elsewhere, even ones equal to "url", are untouched.
      if (key == kURLKey && member.is_string()) {
        member = masker(member.template get_ref<const std::string&>());
      } else {
        MaskInPlace(member, masker);
      }
    }
  } else if (value.is_array()) {
    for (auto& element : value) MaskInPlace(element, masker);
  }
}

template <class Json>
Json MaskedCopy(const Json& value, const URLMasker& masker) {
  Json copy = value;
  MaskInPlace(copy, masker);
  return copy;
}

}  // namespace

nlohmann::json MaskURLValues(const nlohmann::json& value, const URLMasker& masker) {
  return MaskedCopy(value, masker);
}

nlohmann::ordered_json MaskURLValues(const nlohmann::ordered_json& value, const URLMasker& masker) {
  return MaskedCopy(value, masker);
}

}  // namespace zelto::control
