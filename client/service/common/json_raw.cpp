#include "client/service/common/json_raw.h"

#include <nlohmann/json.hpp>
#include <string>

namespace zelto::common {
namespace {

// Walks well-formed JSON text: each step starts at a value or a separator and never looks back.
class Walker {
 public:
  explicit Walker(std::string_view text) : text_(text) {}

  std::size_t at() const { return at_; }
  bool Done() const { return at_ >= text_.size(); }
  char Peek() const { return Done() ? '\0' : text_[at_]; }
  void Advance() { ++at_; }

  void SkipSpace() {
    while (!Done() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }

  // A string from its opening quote to just past its closing one.
  void SkipString() {
    ++at_;
    while (!Done() && text_[at_] != '"') at_ += text_[at_] == '\\' ? 2 : 1;
    ++at_;
  }

  // One whole value: a string, a container with everything inside it, or a literal or number.
  void SkipValue() {
    const char first = Peek();
    if (first == '"') return SkipString();
    if (first == '{' || first == '[') {
      std::size_t depth = 0;
      while (!Done()) {
        const char c = text_[at_];
        if (c == '"') {
          SkipString();
          continue;
        }
        ++at_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return;
        }
      }
      return;
    }
    while (!Done() && text_[at_] != ',' && text_[at_] != '}' && text_[at_] != ']' && text_[at_] != ' ' &&
           text_[at_] != '\t' && text_[at_] != '\n' && text_[at_] != '\r')
      ++at_;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

// A key as written (quotes included) compared with `key`, escapes decoded when there are any.
bool KeyEquals(std::string_view quoted, std::string_view key) {
  const std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  try {
    return nlohmann::json::parse(quoted).get_ref<const std::string&>() == key;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

std::optional<std::string_view> RawObjectMember(std::string_view object_text, std::string_view key) {
  Walker walk(object_text);
  walk.SkipSpace();
  if (walk.Peek() != '{') return std::nullopt;
  walk.Advance();
  std::optional<std::string_view> found;
  while (true) {
    walk.SkipSpace();
    if (walk.Peek() != '"') return found;  // "}" of an empty object, or the end
    const std::size_t key_start = walk.at();
    walk.SkipString();
    const std::string_view quoted = object_text.substr(key_start, walk.at() - key_start);
    walk.SkipSpace();
    walk.Advance();  // ':'
    walk.SkipSpace();
    const std::size_t value_start = walk.at();
    walk.SkipValue();
    if (KeyEquals(quoted, key)) found = object_text.substr(value_start, walk.at() - value_start);
    walk.SkipSpace();
    if (walk.Peek() != ',') return found;
    walk.Advance();
  }
}

}  // namespace zelto::common
