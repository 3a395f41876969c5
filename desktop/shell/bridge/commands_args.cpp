/*
 * Turns the JSON arguments of a call into typed values and keeps only the first error. Every typed
 * read goes through find, which returns nothing once a read has failed, so error() keeps naming
 * the first bad key. invalid also never overwrites an earlier error. read_integer holds the range
 * checks shared by the u32 and i32 reads and by the i64 duration in read_upload_log_params, which
 * takes the six upload fields as an object or as a six-element array.
 */
#include "desktop/shell/bridge/commands_args.h"

#include <limits>

namespace zelto::desktop {

// dump() keeps a string's quotes, so it shows as string "x". Numbers and booleans are wrapped in
// backticks, and arrays and objects are named without their contents.
std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + value.dump();
    case nlohmann::json::value_t::array:
      return "a sequence";
    case nlohmann::json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

const nlohmann::json* ArgReader::find(std::string_view key) {
  if (failed()) return nullptr;
  // Arguments that are not an object count as an object without the key, so they get the
  // missing-key error.
  if (args_.is_object()) {
    if (auto it = args_.find(std::string(key)); it != args_.end()) return &*it;
  }
  error_ = "command " + command_ + " missing required key " + std::string(key);
  return nullptr;
}

void ArgReader::invalid(std::string_view key, std::string_view reason) {
  if (!failed())
    error_ = "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(reason);
}

const nlohmann::json* ArgReader::any(std::string_view key) {
  return find(key);
}

const nlohmann::json* ArgReader::object(std::string_view key) {
  const nlohmann::json* value = find(key);
  if (value && !value->is_object()) {
    invalid(key, "invalid type: " + describe_json_value(*value) + ", expected a map");
    return nullptr;
  }
  return value;
}

std::optional<std::string> ArgReader::text(std::string_view key) {
  const nlohmann::json* value = find(key);
  if (!value) return std::nullopt;
  if (!value->is_string()) {
    invalid(key, "invalid type: " + describe_json_value(*value) + ", expected a string");
    return std::nullopt;
  }
  return value->get<std::string>();
}

namespace {
template <typename T>
std::optional<T> read_integer(const nlohmann::json& value, std::string& reason, std::string_view type_name) {
  // is_number_integer is also true for unsigned values, so the unsigned test must come first. An
  // out-of-range integer falls through to "invalid value". A float, string or null gets "invalid
  // type" instead.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    // For T = uint32 the lower bound is 0, so -1 is refused, and a negative v passes only for a
    // signed T. The upper bound is compared as unsigned. Example: 5 read as u32 is >= 0 and <=
    // 4294967295, so it comes back as 5.
    if (v >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 ||
         static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      return static_cast<T>(v);
    }
  } else {
    reason = "invalid type: " + describe_json_value(value) + ", expected " + std::string(type_name);
    return std::nullopt;
  }
  reason = "invalid value: " + describe_json_value(value) + ", expected " + std::string(type_name);
  return std::nullopt;
}
}  // namespace

template <typename T>
std::optional<T> ArgReader::integer(std::string_view key, std::string_view type_name) {
  const nlohmann::json* value = find(key);
  if (!value) return std::nullopt;
  std::string reason;
  auto result = read_integer<T>(*value, reason, type_name);
  // Example: maxCount 4294967296 gives "invalid args `maxCount` for command `...`: invalid value:
  // integer `4294967296`, expected u32".
  if (!result) invalid(key, reason);
  return result;
}

std::optional<std::uint32_t> ArgReader::u32(std::string_view key) {
  return integer<std::uint32_t>(key, "u32");
}
std::optional<std::int32_t> ArgReader::i32(std::string_view key) {
  return integer<std::int32_t>(key, "i32");
}

namespace {

// Reads an optional text field: absent or null is "not given".
bool optional_text(const nlohmann::json* value, std::string_view key, std::optional<std::string>& out,
                   std::string& error) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) {
    error = "invalid type: " + describe_json_value(*value) + ", expected a string (field `" +
            std::string(key) + "`)";
    return false;
  }
  out = value->get<std::string>();
  return true;
}

}  // namespace

std::variant<UploadLogParams, std::string> read_upload_log_params(const nlohmann::json& value) {
  static constexpr std::string_view kFields[] = {"email",    "reason",  "failureDurationMs",
                                                 "platform", "version", "feedbackId"};
  // A null slot means the key was absent. The array form fills every slot, so there an omitted
  // field can only appear as a null value.
  const nlohmann::json* fields[6] = {};
  if (value.is_object()) {
    for (std::size_t i = 0; i < 6; ++i) {
      if (auto it = value.find(std::string(kFields[i])); it != value.end()) fields[i] = &*it;
    }
  } else if (value.is_array()) {
    // The array form is positional and needs exactly six entries in kFields order. For example,
    // [null, "r"] fails with length 2.
    if (value.size() != 6) {
      return "invalid length " + std::to_string(value.size()) +
             ", expected struct UploadLogParams with 6 elements";
    }
    for (std::size_t i = 0; i < 6; ++i) fields[i] = &value[i];
  } else {
    return "invalid type: " + describe_json_value(value) + ", expected struct UploadLogParams";
  }
  UploadLogParams params;
  std::string error;
  if (!optional_text(fields[0], kFields[0], params.email, error)) return error;
  // reason is the only required field. When absent it is "missing field", while null or any other
  // non-string is a type error.
  if (fields[1] == nullptr) return std::string("missing field `reason`");
  if (!fields[1]->is_string()) {
    return "invalid type: " + describe_json_value(*fields[1]) + ", expected a string (field `reason`)";
  }
  params.reason = fields[1]->get<std::string>();
  if (fields[2] != nullptr && !fields[2]->is_null()) {
    // The integer check is reused with i64 bounds. For example, 9223372036854775808 is one past
    // the i64 maximum and is refused, with the field name appended.
    auto duration = read_integer<std::int64_t>(*fields[2], error, "i64");
    if (!duration) return error + " (field `failureDurationMs`)";
    params.failure_duration_ms = duration;
  }
  // The checks stop at the first failing field, so the error names only that field.
  if (!optional_text(fields[3], kFields[3], params.platform, error) ||
      !optional_text(fields[4], kFields[4], params.version, error) ||
      !optional_text(fields[5], kFields[5], params.feedback_id, error)) {
    return error;
  }
  return params;
}

}  // namespace zelto::desktop
