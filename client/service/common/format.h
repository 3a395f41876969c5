// Printf-style formatting with the verbs the service's texts use, written the way a Go program writes
// them: %s %d %v %q %w %t %x %f (with width, precision and the - + 0 space # flags), durations as
// "1m30s" or "250ms", a missing error as "<nil>", and "%!d(MISSING)" style markers for mismatches.
//
//   Sprintf("read storage file: %w", err)      -> "read storage file: open ...: Permission denied"
//   Errorf("read storage file: %w", err)       -> the same text as an Error whose cause is err
//
// A type of our own prints under %s and %v through a free function `std::string ToGoString(const T&)`
// found by argument-dependent look-up.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/service/common/error.h"

namespace zelto::common {

// One argument of a format call, converted to the few kinds the verbs know.
struct FormatArg {
  enum class Kind { Nil, Bool, Int, Uint, Float, String, Error, Duration };
  Kind kind = Kind::Nil;
  std::int64_t i = 0;  // Int, Duration (nanoseconds), Bool (0 or 1)
  std::uint64_t u = 0;
  double f = 0;
  std::string s;  // String
  const Error* error = nullptr;
  bool numbered = false;  // a String that also has a number in `i` (a named enum value)
};

template <class T>
concept HasGoString = requires(const T& v) {
  { ToGoString(v) } -> std::convertible_to<std::string>;
};

template <class T>
FormatArg MakeFormatArg(const T& value) {
  using V = std::remove_cvref_t<T>;
  FormatArg a;
  if constexpr (std::is_same_v<V, bool>) {
    a.kind = FormatArg::Kind::Bool;
    a.i = value ? 1 : 0;
  } else if constexpr (std::is_same_v<V, std::nullptr_t>) {
    a.kind = FormatArg::Kind::Nil;
  } else if constexpr (std::is_enum_v<V> && HasGoString<V>) {
    // A named value: its name under %s and %v, its number under %d.
    a.kind = FormatArg::Kind::String;
    a.s = ToGoString(value);
    a.i = static_cast<std::int64_t>(value);
    a.numbered = true;
  } else if constexpr (std::is_enum_v<V>) {
    a.kind = FormatArg::Kind::Int;
    a.i = static_cast<std::int64_t>(value);
  } else if constexpr (std::is_integral_v<V> && std::is_signed_v<V>) {
    a.kind = FormatArg::Kind::Int;
    a.i = value;
  } else if constexpr (std::is_integral_v<V>) {
    a.kind = FormatArg::Kind::Uint;
    a.u = value;
  } else if constexpr (std::is_floating_point_v<V>) {
    a.kind = FormatArg::Kind::Float;
    a.f = static_cast<double>(value);
  } else if constexpr (std::is_same_v<V, Error>) {
    a.kind = FormatArg::Kind::Error;
    a.error = &value;
  } else if constexpr (std::is_same_v<V, std::optional<Error>>) {
    if (value) {
      a.kind = FormatArg::Kind::Error;
      a.error = &*value;
    }
  } else if constexpr (std::is_same_v<V, const Error*> || std::is_same_v<V, Error*>) {
    if (value != nullptr) {
      a.kind = FormatArg::Kind::Error;
      a.error = value;
    }
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    a.kind = FormatArg::Kind::String;
    a.s = std::string(std::string_view(value));
  } else if constexpr (std::is_same_v<V, std::filesystem::path>) {
    a.kind = FormatArg::Kind::String;
    a.s = value.string();
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(value); }) {
    a.kind = FormatArg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
  } else if constexpr (HasGoString<V>) {
    a.kind = FormatArg::Kind::String;
    a.s = ToGoString(value);
  } else {
    static_assert(sizeof(V) == 0, "no Go-style text form for this type: add ToGoString");
  }
  return a;
}

// Formats `format` with `args`. When `wrapped` is given, it receives the first error consumed by %w.
std::string FormatArgs(std::string_view format, std::span<const FormatArg> args,
                       const Error** wrapped = nullptr);

template <class... Args>
std::string Sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> converted{MakeFormatArg(args)...};
  return FormatArgs(format, converted);
}

// Like Sprintf, but returns an Error; the error given to %w becomes its cause.
template <class... Args>
Error Errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> converted{MakeFormatArg(args)...};
  const Error* wrapped = nullptr;
  std::string message = FormatArgs(format, converted, &wrapped);
  if (wrapped != nullptr) return Error(std::move(message), *wrapped);
  return Error(std::move(message));
}

// A duration the way Go prints one: "1h2m3.5s", "1m30s", "250ms", "1.5µs", "0s".
std::string FormatDuration(std::chrono::nanoseconds duration);

// A text in double quotes with Go's escapes (\" \\ \n \t \xff \u00a0 ...).
std::string Quote(std::string_view text);

}  // namespace zelto::common
