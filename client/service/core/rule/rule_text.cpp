#include "client/service/core/rule/rule_text.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

#include "client/service/core/rule/text_util.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

// The keys of a header line; each is set when the key appears, empty without "=value".
struct Header {
  std::optional<std::string> name, rule, target, disable;

  bool Complete() const { return name && rule && target; }
  bool Disabled() const {
    if (!disable) return false;
    const std::string value = ToLower(*disable);
    return value != "false" && value != "0" && value != "f" && value != "no";
  }
};

// The inner text of "[...]" when the line is a header: "[", one or more characters other than "]", "]".
std::optional<std::string_view> HeaderInner(std::string_view line) {
  if (line.size() < 3 || line.front() != '[' || line.back() != ']') return std::nullopt;
  const std::string_view inner = line.substr(1, line.size() - 2);
  if (inner.find(']') != std::string_view::npos) return std::nullopt;
  return inner;
}

// Every non-overlapping match, leftmost first, of "(name|rule|target|disable)(?:=([^,\]]+))?"; a later
// occurrence of a key replaces the earlier one. Text that is no key is skipped.
Header ScanHeader(std::string_view inner) {
  Header header;
  const std::array<std::pair<std::string_view, std::optional<std::string> Header::*>, 4> keys{{
      {"name", &Header::name},
      {"rule", &Header::rule},
      {"target", &Header::target},
      {"disable", &Header::disable},
  }};
  std::size_t pos = 0;
  while (pos < inner.size()) {
    const auto key = std::find_if(keys.begin(), keys.end(),
                                  [&](const auto& k) { return inner.substr(pos).starts_with(k.first); });
    if (key == keys.end()) {
      ++pos;
      continue;
    }
    pos += key->first.size();
    std::string_view value;
    if (pos + 1 < inner.size() && inner[pos] == '=' && inner[pos + 1] != ',') {
      const std::size_t end = std::min(inner.find(',', pos + 1), inner.size());
      value = inner.substr(pos + 1, end - pos - 1);
      pos = end;
    }
    header.*(key->second) = std::string(TrimSpace(value));
  }
  return header;
}

// The open section: where its pattern lines go.
using PatternSink = std::function<void(std::string_view)>;

// Creates a rule of one kind with `target`, hands it to the set and returns the sink for its patterns.
// Refused patterns are dropped.
template <class Kind>
PatternSink OpenSection(RuleSet& set, Target target) {
  auto rule = std::make_unique<Kind>(target);
  Kind* raw = rule.get();
  set.AddRule(std::move(rule));
  return [raw](std::string_view pattern) { (void)raw->AddPattern(pattern); };
}

using SectionOpener = PatternSink (*)(RuleSet&, Target);

const std::map<std::string_view, SectionOpener>& SectionKinds() {
  static const std::map<std::string_view, SectionOpener> kKinds = {
      {"GEOIP", &OpenSection<GeoIPRule>},
      {"DOMAIN", &OpenSection<DomainRule>},
      {"IP-CIDR", &OpenSection<IPCIDRRule>},
  };
  return kKinds;
}

class Builder {
 public:
  explicit Builder(const RuleConfig* config) : set_(std::make_unique<RuleSet>(config)) {}

  void Line(std::string_view raw) {
    const std::string_view line = TrimSpace(raw.substr(0, raw.find('#')));
    if (line.empty()) return;
    if (const auto inner = HeaderInner(line)) {
      OnHeader(ScanHeader(*inner));
    } else if (open_) {
      open_(line);
    }
  }

  std::unique_ptr<RuleSet> Finish() { return std::move(set_); }

 private:
  void OnHeader(const Header& header) {
    // An incomplete header is no header at all: the open section stays open.
    if (!header.Complete()) return;
    open_ = nullptr;
    if (header.Disabled()) return;
    const auto kind = SectionKinds().find(*header.rule);
    if (kind == SectionKinds().end()) return;
    open_ = kind->second(*set_, TargetFromText(*header.target));
  }

  std::unique_ptr<RuleSet> set_;
  PatternSink open_;
};

}  // namespace

common::Result<std::size_t> StringReader::Read(std::span<char> buffer) {
  // copy, not memcpy: an empty view may hold no pointer at all, which memcpy must not be given.
  const std::size_t count = rest_.copy(buffer.data(), buffer.size());
  rest_.remove_prefix(count);
  return count;
}

std::unique_ptr<RuleSet> NewRuleSet(ByteReader& text, const RuleConfig* config) {
  Builder builder(config);
  std::string pending;  // the bytes after the last LF seen
  std::array<char, 64 * 1024> buffer;
  while (true) {
    auto read = text.Read(buffer);
    if (!read) {
      log::Debug("Failed to read rule file: %v, using parsed rules", read.error());
      break;
    }
    if (*read == 0) break;
    pending.append(buffer.data(), *read);
    std::string_view rest = pending;
    for (auto lf = rest.find('\n'); lf != std::string_view::npos; lf = rest.find('\n')) {
      builder.Line(rest.substr(0, lf));
      rest.remove_prefix(lf + 1);
    }
    pending.erase(0, pending.size() - rest.size());
  }
  // Text after the last LF is not a line.
  return builder.Finish();
}

std::unique_ptr<RuleSet> NewRuleSet(std::string_view text, const RuleConfig* config) {
  StringReader reader(text);
  return NewRuleSet(reader, config);
}

}  // namespace zelto::rule
