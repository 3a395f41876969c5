/*
 * Non-template helpers for the parameter decoder in params.h. They cover key lookup that ignores
 * letter case, renaming input keys to a reference's spelling, dotted field paths, and keeping the
 * first failure with mismatch messages in the decoder's wording.
 */
#include "client/service/core/control/http/params.h"

#include <algorithm>
#include <cctype>

namespace zelto::control::detail {

namespace {

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  // Strings of different lengths never compare equal. Bytes go through unsigned char so that
  // std::tolower gets a valid argument.
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// How a JSON value is named in a decoding failure: "string", "bool", "array", "object", or "number" with its
// text when a number does not fit an integer field.
std::string DescribeValue(const nlohmann::json& value, std::string_view target_type) {
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      // Only integer targets show the number itself. A field of type int64 given 1.5 reads "number
      // 1.5"; a float target just says "number".
      const bool integer_target = target_type.starts_with("int") || target_type.starts_with("uint");
      return integer_target ? "number " + value.dump() : "number";
    }
    default:
      return "null";
  }
}

}  // namespace

void DecodeContext::Mismatch(const nlohmann::json& value, std::string_view path,
                             std::string_view target_type) {
  const std::string described = DescribeValue(value, target_type);
  // A value at the top has an empty path, which gives "...into value of type bool". A nested one
  // gives, for example, "...into field nodes.host of type string".
  if (path.empty()) {
    Fail(common::Sprintf("json: cannot unmarshal %s into value of type %s", described, target_type));
  } else {
    Fail(common::Sprintf("json: cannot unmarshal %s into field %s of type %s", described, path, target_type));
  }
}

void DecodeContext::Fail(std::string message) {
  // Later failures are dropped, so the message reported is always the first one.
  if (!first_error_) first_error_ = std::move(message);
}

const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  // An exact match is tried first, so exact spelling wins. The case-blind scan then walks keys in
  // the object's sorted order, so among "FORCE_DIRECT" and "Force_Direct" the upper-case one is
  // found first.
  if (const auto exact = object.find(name); exact != object.end()) return &*exact;
  for (const auto& [key, value] : object.items()) {
    if (EqualIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

nlohmann::json NormalizeKeyCase(const nlohmann::json& input, const nlohmann::json& reference) {
  // Arrays are renamed element by element, using the reference's first element as the model. An
  // empty reference array leaves the input as it is.
  if (input.is_array() && reference.is_array() && !reference.empty()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& element : input) out.push_back(NormalizeKeyCase(element, reference.front()));
    return out;
  }
  if (!input.is_object() || !reference.is_object()) return input;
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [key, value] : input.items()) {
    std::string target = key;
    if (!reference.contains(key)) {
      for (const auto& [known, unused] : reference.items()) {
        // If several reference keys match, the last one in the reference's order is kept.
        if (EqualIgnoringCase(known, key)) target = known;
      }
    }
    // A key spelt exactly wins over one that only matches with letter case ignored.
    if (target != key && input.contains(target)) continue;
    const auto known = reference.find(target);
    // Keys unknown to the reference are copied unchanged. If two differently cased keys map to the
    // same target, the later one overwrites the earlier.
    out[target] = known != reference.end() ? NormalizeKeyCase(value, *known) : value;
  }
  return out;
}

std::string JoinPath(std::string_view path, std::string_view name) {
  // The top path is empty, so top-level fields carry bare names. JoinPath("nodes", "host") gives
  // "nodes.host".
  if (path.empty()) return std::string(name);
  return std::string(path) + "." + std::string(name);
}

}  // namespace zelto::control::detail
