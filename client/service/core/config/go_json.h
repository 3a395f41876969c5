// Decoding JSON into our records the way the desktop's records are read everywhere else: a key that is
// absent or null leaves the field at its zero value, unknown keys are ignored, and a value of the wrong
// JSON type is an error (a nlohmann type_error, so callers catch one exception type). Internal to this
// package.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::config::detail {

[[noreturn]] void ThrowTypeMismatch(std::string_view json_type, std::string_view field,
                                    std::string_view target);

// The message of a nlohmann exception without its "[json.exception.xxx.nnn] " prefix.
std::string JsonErrorText(const nlohmann::json::exception& error);

template <class Json>
void DecodeValue(const Json& j, std::string_view field, std::string& out);
template <class Json>
void DecodeValue(const Json& j, std::string_view field, bool& out);
template <class Json>
void DecodeValue(const Json& j, std::string_view field, std::int64_t& out);
template <class Json>
void DecodeValue(const Json& j, std::string_view field, std::uint64_t& out);
template <class Json, class T>
void DecodeValue(const Json& j, std::string_view field, std::vector<T>& out);
template <class Json, class T>
void DecodeValue(const Json& j, std::string_view field, std::optional<T>& out);
// Records of ours decode through their own from_json.
template <class Json, class Record>
void DecodeValue(const Json& j, std::string_view field, Record& out);

template <class Json>
void DecodeValue(const Json& j, std::string_view field, std::string& out) {
  if (!j.is_string()) ThrowTypeMismatch(j.type_name(), field, "string");
  out = j.template get_ref<const std::string&>();
}

template <class Json>
void DecodeValue(const Json& j, std::string_view field, bool& out) {
  if (!j.is_boolean()) ThrowTypeMismatch(j.type_name(), field, "bool");
  out = j.template get<bool>();
}

template <class Json>
void DecodeValue(const Json& j, std::string_view field, std::int64_t& out) {
  if (!j.is_number_integer()) ThrowTypeMismatch(j.type_name(), field, "int64");
  if (j.is_number_unsigned() && j.template get<std::uint64_t>() >
                                    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    ThrowTypeMismatch("number", field, "int64");
  }
  out = j.template get<std::int64_t>();
}

template <class Json>
void DecodeValue(const Json& j, std::string_view field, std::uint64_t& out) {
  // Non-negative integers parse as unsigned; a negative one or a fraction does not fit.
  if (!j.is_number_unsigned()) ThrowTypeMismatch(j.is_number() ? "number" : j.type_name(), field, "uint64");
  out = j.template get<std::uint64_t>();
}

template <class Json, class T>
void DecodeValue(const Json& j, std::string_view field, std::vector<T>& out) {
  if (!j.is_array()) ThrowTypeMismatch(j.type_name(), field, "list");
  out.clear();
  for (const auto& element : j) {
    T value{};
    if (!element.is_null()) DecodeValue(element, field, value);
    out.push_back(std::move(value));
  }
}

template <class Json, class T>
void DecodeValue(const Json& j, std::string_view field, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T value{};
  DecodeValue(j, field, value);
  out = std::move(value);
}

template <class Json, class Record>
void DecodeValue(const Json& j, std::string_view /*field*/, Record& out) {
  from_json(j, out);
}

// Decodes member `key` of `object` into `out` unless it is absent or null.
template <class Json, class T>
void DecodeMember(const Json& object, const char* key, T& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  DecodeValue(*it, key, out);
}

// True when `j` holds a record to decode; false for null (the record keeps its zero value). Anything but an
// object or null is an error.
template <class Json>
bool IsRecord(const Json& j, std::string_view record) {
  if (j.is_null()) return false;
  if (!j.is_object()) ThrowTypeMismatch(j.type_name(), {}, record);
  return true;
}

}  // namespace zelto::config::detail
