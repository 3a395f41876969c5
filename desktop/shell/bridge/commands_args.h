// Reading of command arguments by the rules the page relies on: a key by its exact name, other keys ignored,
// and a value of the wrong type refused before anything of the command runs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/shell/log_upload/upload_log_params.h"

namespace zelto::desktop {

// Error texts name the command and the key: "command set_locale missing required key locale",
// "invalid args `locale` for command `set_locale`: invalid type: integer `5`, expected a string".
class ArgReader {
 public:
  ArgReader(std::string_view command, const nlohmann::json& args) : command_(command), args_(args) {}

  std::optional<std::string> text(std::string_view key);
  std::optional<std::uint32_t> u32(std::string_view key);
  std::optional<std::int32_t> i32(std::string_view key);
  const nlohmann::json* any(std::string_view key);
  // A JSON object argument.
  const nlohmann::json* object(std::string_view key);

  const std::string& error() const { return error_; }
  bool failed() const { return !error_.empty(); }

  // Builds the "invalid args" error for a value that did not fit.
  void invalid(std::string_view key, std::string_view reason);

 private:
  const nlohmann::json* find(std::string_view key);
  template <typename T>
  std::optional<T> integer(std::string_view key, std::string_view type_name);

  std::string command_;
  nlohmann::json args_;  // a copy: the reader may outlive a temporary
  std::string error_;
};

// How a JSON value is named in a type error: "integer `5`", "string \"x\"", "null", "a map" ...
std::string describe_json_value(const nlohmann::json& value);

// The log-upload parameters as the page sends them (object form, or an array of the six fields in order).
std::variant<UploadLogParams, std::string> read_upload_log_params(const nlohmann::json& value);

}  // namespace zelto::desktop
