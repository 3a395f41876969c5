// The registry of rule configurations a user can choose as "proxy_rule": fixed at process start, never
// changed afterwards. Iteration order is not part of the contract.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "client/service/core/rule/target.h"

namespace zelto::rule {

struct RuleConfig {
  std::string Name;
  std::string DisplayName;
  // The embedded Clash YAML the rule text is converted from; empty for "global".
  std::string YamlData;
  // The decision when no rule of the set matches.
  Target FallbackTarget = Target::Proxy;
};

const std::map<std::string, RuleConfig, std::less<>>& RuleConfigs();

// The configuration registered under `name`, or nullptr.
const RuleConfig* FindRuleConfig(std::string_view name);

}  // namespace zelto::rule
