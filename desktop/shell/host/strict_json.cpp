/*
 * Parses JSON in two passes: a SAX walk that only checks, then nlohmann's ordinary parse that
 * builds the value. Before either, FindJSONNestingBeyond refuses text nested past kMaxJSONNesting,
 * so neither pass recurses that deep. The check walk stops at the first repeated key or syntax
 * error and leaves its text in error.
 */
#include "desktop/shell/host/strict_json.h"

#include <set>
#include <vector>

#include "client/service/common/json_nesting.h"

namespace zelto::desktop {
namespace {

// Walks the document once and refuses the first object that repeats a key.
class DuplicateKeyCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::string error;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    // Each open object gets its own set, so a key may repeat across sibling or nested objects:
    // {"a":{"a":1}} passes.
    keys_.emplace_back();
    return true;
  }
  bool key(string_t& name) override {
    // insert reports false when the innermost object already has the name: {"a":1,"a":2} stops
    // here with "duplicate field `a`".
    if (!keys_.back().insert(name).second) {
      error = "duplicate field `" + name + "`";
      return false;
    }
    return true;
  }
  bool end_object() override {
    keys_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  // With sax_parse's default strict mode, text after the value also arrives here as a parse error.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

std::optional<nlohmann::json> parse_strict_json(std::string_view text, std::string& error) {
  if (common::FindJSONNestingBeyond(text)) {
    error = "nested deeper than " + std::to_string(common::kMaxJSONNesting) + " levels";
    return std::nullopt;
  }
  DuplicateKeyCheck check;
  if (!nlohmann::json::sax_parse(text, &check)) {
    error = check.error.empty() ? "invalid JSON" : check.error;
    return std::nullopt;
  }
  // The document is well formed, so this parse cannot fail.
  return nlohmann::json::parse(text);
}

}  // namespace zelto::desktop
