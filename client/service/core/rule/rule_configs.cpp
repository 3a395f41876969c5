#include "client/service/core/rule/rule_configs.h"

namespace zelto::rule {

const std::map<std::string, RuleConfig, std::less<>>& RuleConfigs() {
  static const std::map<std::string, RuleConfig, std::less<>> kConfigs = {
      {"global", {"global", "全局"}},
      {"cn_blacklist", {"cn_blacklist", "智能"}},
      {"cn_whitelist", {"cn_whitelist", "轻量"}},
  };
  return kConfigs;
}

const RuleConfig* FindRuleConfig(std::string_view name) {
  const auto& configs = RuleConfigs();
  const auto it = configs.find(name);
  return it == configs.end() ? nullptr : &it->second;
}

}  // namespace zelto::rule
