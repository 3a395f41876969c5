// The sectioned rule text and the builder that turns it into a rule set.
//
//   [name=本地IP, rule=IP-CIDR, target=DIRECT]
//   10.0.0.0/8
//   # a comment
//   [name=gfw域名规则,rule=DOMAIN,target=PROXY]
//   .example.com
//
// Only lines ended by an LF are read. A header names the keys name, rule (GEOIP, DOMAIN or IP-CIDR) and
// target, optionally disable; the lines below it are the section's patterns.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "client/service/common/error.h"
#include "client/service/core/rule/rule_configs.h"
#include "client/service/core/rule/rule_set.h"

namespace zelto::rule {

// A source of rule text, read to its end.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buffer.size() bytes; 0 at the end of the stream; an error when the stream is damaged.
  virtual common::Result<std::size_t> Read(std::span<char> buffer) = 0;
};

class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view text) : rest_(text) {}
  common::Result<std::size_t> Read(std::span<char> buffer) override;

 private:
  std::string_view rest_;
};

// Builds a set from the text. Never fails: refused patterns, incomplete headers, unknown kinds and
// disabled sections are skipped; a read error ends the text, keeping what was built before it.
std::unique_ptr<RuleSet> NewRuleSet(ByteReader& text, const RuleConfig* config);
std::unique_ptr<RuleSet> NewRuleSet(std::string_view text, const RuleConfig* config);

}  // namespace zelto::rule
