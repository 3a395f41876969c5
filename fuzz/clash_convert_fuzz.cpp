// Clash rule descriptions (the built-in configurations and their updates): the YAML converted into rule
// text, with providers answering their inline lists, and that text built into a rule set.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/service/core/rule/clash_convert.h"
#include "client/service/core/rule/rule_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto;
  const std::string_view yaml(reinterpret_cast<const char*>(data), size);
  (void)rule::ParseClashConfig(yaml);
  const auto inline_lists =
      [](const rule::RuleProvider& provider) -> common::Result<std::vector<std::string>> {
    if (provider.Rules.empty()) return common::Error("no inline rules");
    return provider.Rules;
  };
  static rule::RuleDownloads downloads;
  auto text = rule::ConvertClashRules(yaml, downloads.pool(), inline_lists);
  if (text) {
    const auto set = rule::NewRuleSet(*text, nullptr);
    (void)set->Match("example.com");
    (void)set->Match("192.0.2.1");
  }
  return 0;
}
