#include "client/service/core/rule/rule_configs.h"

#include "client/service/core/rule/clash_builtin.h"

namespace zelto::rule {

const std::map<std::string, RuleConfig, std::less<>>& RuleConfigs() {
  static const std::map<std::string, RuleConfig, std::less<>> kConfigs = {
      {"global", {.Name = "global", .DisplayName = "全局", .YamlData = {}, .FallbackTarget = Target::Proxy}},
      {"cn_blacklist",
       {.Name = "cn_blacklist",
        .DisplayName = "智能",
        .YamlData = BuiltInClashYaml("cn_blacklist"),
        .FallbackTarget = Target::Direct}},
      {"cn_whitelist",
       {.Name = "cn_whitelist",
        .DisplayName = "轻量",
        .YamlData = BuiltInClashYaml("cn_whitelist"),
        .FallbackTarget = Target::Proxy}},
  };
  return kConfigs;
}

const RuleConfig* FindRuleConfig(std::string_view name) {
  const auto& configs = RuleConfigs();
  const auto it = configs.find(name);
  return it == configs.end() ? nullptr : &it->second;
}

}  // namespace zelto::rule
