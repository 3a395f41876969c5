// Reading an action's loose parameter object into its parameter record.
//
// A parameter record names its JSON fields in a table:
//
//   struct SpeedtestParams {
//     bool force_direct = false;
//     std::string server_id;
//     static constexpr auto Fields() {
//       return std::tuple{Field("force_direct", &SpeedtestParams::force_direct),
//                         Field("server_id", &SpeedtestParams::server_id)};
//     }
//   };
//
//   auto [params, error] = ParseParams<SpeedtestParams>(request_params);
//   if (error) { log::Error("[speedtest] ... %v", *error); return ErrorResponse(400, "Invalid parameters"); }
//
// Keys match the field names with letter case ignored (an exact match wins over one that differs in case);
// unknown keys are ignored; a missing key or a null value leaves the field as it is. A value of the wrong
// JSON type (text for a boolean, a number with a fraction for an integer, ...) fails with "解析参数失败:
// ...", and the record comes back filled as far as the other fields allowed. No field is required: handlers
// check what they need themselves.
//
// Field types: bool, integers, floating point, std::string, nlohmann::json (any value), std::optional<T>
// (null empties it), std::vector<T> (null empties it) and records with their own Fields(). A record without
// Fields() but with nlohmann from_json/to_json (such as the stored configuration) is decoded by its
// from_json, after the keys of the input have been matched, letter case ignored, against the keys that
// to_json writes for a default-made record; keys below a member that is null in that default record match
// only when spelt exactly.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/format.h"
#include "client/service/core/control/http/envelope.h"

namespace zelto::control {

template <class Record, class Member>
struct ParamField {
  std::string_view name;
  Member Record::*member;
};

template <class Record, class Member>
constexpr ParamField<Record, Member> Field(std::string_view name, Member Record::*member) {
  return {name, member};
}

template <class T>
concept DeclaresParamFields = requires {
  T::Fields();
};

template <class T>
struct ParsedParams {
  T value{};
  std::optional<common::Error> error;
};

namespace detail {

// Keeps the first decoding failure; decoding goes on, so the other fields are still filled.
class DecodeContext {
 public:
  void Mismatch(const nlohmann::json& value, std::string_view path, std::string_view target_type);
  void Fail(std::string message);
  const std::optional<std::string>& first_error() const { return first_error_; }

 private:
  std::optional<std::string> first_error_;
};

// The member of `object` named `name`: exactly, else with letter case ignored; null when none.
const nlohmann::json* FindKey(const nlohmann::json& object, std::string_view name);

// `input` with each object key renamed to the key of `reference` it matches with letter case ignored.
nlohmann::json NormalizeKeyCase(const nlohmann::json& input, const nlohmann::json& reference);

std::string JoinPath(std::string_view path, std::string_view name);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
std::string TypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (IsOptional<T>::value) {
    return TypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + TypeName<typename T::value_type>();
  } else {
    return "object";
  }
}

template <class T>
void Decode(const nlohmann::json& value, T& out, DecodeContext& context, std::string_view path);

template <class Integer>
void DecodeInteger(const nlohmann::json& value, Integer& out, DecodeContext& context, std::string_view path) {
  using Limits = std::numeric_limits<Integer>;
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number <= static_cast<std::uint64_t>(Limits::max())) {
      out = static_cast<Integer>(number);
      return;
    }
  } else if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (std::is_signed_v<Integer> ? number >= static_cast<std::int64_t>(Limits::min()) &&
                                        number <= static_cast<std::int64_t>(Limits::max())
                                  : number >= 0) {
      out = static_cast<Integer>(number);
      return;
    }
  }
  context.Mismatch(value, path, TypeName<Integer>());
}

template <class Record>
void DecodeRecord(const nlohmann::json& value, Record& out, DecodeContext& context, std::string_view path) {
  if (!value.is_object()) return context.Mismatch(value, path, TypeName<Record>());
  std::apply(
      [&](const auto&... field) {
        auto decode_field = [&](const auto& one) {
          if (const nlohmann::json* member = FindKey(value, one.name)) {
            Decode(*member, out.*(one.member), context, JoinPath(path, one.name));
          }
        };
        (decode_field(field), ...);
      },
      Record::Fields());
}

template <class T>
void DecodeWithFromJson(const nlohmann::json& value, T& out, DecodeContext& context) {
  try {
    nlohmann::json input = value;
    if constexpr (std::is_default_constructible_v<T> && std::is_constructible_v<nlohmann::json, const T&>) {
      input = NormalizeKeyCase(value, nlohmann::json(T{}));
    }
    input.get_to(out);
  } catch (const nlohmann::json::exception& e) {
    context.Fail(e.what());
  }
}

template <class T>
void Decode(const nlohmann::json& value, T& out, DecodeContext& context, std::string_view path) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = value;
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
    } else {
      if (!out) out.emplace();
      Decode(value, *out, context, path);
    }
  } else if (value.is_null()) {
    // Null leaves a plain value as it is and empties a list.
    if constexpr (IsVector<T>::value) out.clear();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (value.is_boolean()) {
      out = value.get<bool>();
    } else {
      context.Mismatch(value, path, TypeName<T>());
    }
  } else if constexpr (std::is_integral_v<T>) {
    DecodeInteger(value, out, context, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (value.is_number()) {
      out = value.get<T>();
    } else {
      context.Mismatch(value, path, TypeName<T>());
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (value.is_string()) {
      out = value.get<std::string>();
    } else {
      context.Mismatch(value, path, TypeName<T>());
    }
  } else if constexpr (IsVector<T>::value) {
    if (!value.is_array()) return context.Mismatch(value, path, TypeName<T>());
    out.assign(value.size(), typename T::value_type{});
    for (std::size_t i = 0; i < value.size(); ++i) Decode(value[i], out[i], context, path);
  } else if constexpr (DeclaresParamFields<T>) {
    DecodeRecord(value, out, context, path);
  } else {
    DecodeWithFromJson(value, out, context);
  }
}

}  // namespace detail

// Reads any JSON value into a T by the rules above; the error is the decoder's own.
template <class T>
ParsedParams<T> DecodeJSON(const nlohmann::json& value) {
  ParsedParams<T> parsed;
  detail::DecodeContext context;
  detail::Decode(value, parsed.value, context, "");
  if (const auto& failure = context.first_error()) parsed.error = common::Error(*failure);
  return parsed;
}

// Reads an action's parameters into its record; a null or empty object gives a zero T.
template <class T>
ParsedParams<T> ParseParams(const SRequestParams& params) {
  ParsedParams<T> parsed = DecodeJSON<T>(params);
  if (parsed.error) parsed.error = common::Errorf("解析参数失败: %w", *parsed.error);
  return parsed;
}

}  // namespace zelto::control
