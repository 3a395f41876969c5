#include "client/service/core/rule/clash_builtin.h"

#include <array>
#include <span>

#include "client/service/common/endpoint_settings.h"

namespace zelto::rule {
namespace {

struct ProviderDeclaration {
  std::string_view name;
  std::string_view behavior;
};

constexpr std::array<ProviderDeclaration, 13> kProviders{{
    {"reject", "domain"},
    {"icloud", "domain"},
    {"apple", "domain"},
    {"google", "domain"},
    {"proxy", "domain"},
    {"direct", "domain"},
    {"private", "domain"},
    {"gfw", "domain"},
    {"tld-not-cn", "domain"},
    {"telegramcidr", "ipcidr"},
    {"cncidr", "ipcidr"},
    {"lancidr", "ipcidr"},
    {"applications", "classical"},
}};

constexpr std::array<std::string_view, 7> kBlacklistRules{
    "RULE-SET,applications,DIRECT",
    "RULE-SET,private,DIRECT",
    "RULE-SET,reject,REJECT",
    "RULE-SET,tld-not-cn,PROXY",
    "RULE-SET,gfw,PROXY",
    "RULE-SET,telegramcidr,PROXY",
    "MATCH,DIRECT",
};

constexpr std::array<std::string_view, 14> kWhitelistRules{
    "RULE-SET,applications,DIRECT",
    "RULE-SET,private,DIRECT",
    "RULE-SET,reject,REJECT",
    "RULE-SET,icloud,DIRECT",
    "RULE-SET,apple,DIRECT",
    "RULE-SET,google,PROXY",
    "RULE-SET,proxy,PROXY",
    "RULE-SET,direct,DIRECT",
    "RULE-SET,lancidr,DIRECT",
    "RULE-SET,cncidr,DIRECT",
    "RULE-SET,telegramcidr,PROXY",
    "GEOIP,LAN,DIRECT",
    "GEOIP,CN,DIRECT",
    "MATCH,PROXY",
};

std::string ComposeYaml(std::span<const std::string_view> rules, std::string_view download_base) {
  std::string yaml = "rule-providers:\n";
  for (std::size_t i = 0; i < kProviders.size(); ++i) {
    const auto& [name, behavior] = kProviders[i];
    if (i > 0) yaml += "\n";
    yaml += "  " + std::string(name) + ":\n";
    yaml += "    type: http\n";
    yaml += "    behavior: " + std::string(behavior) + "\n";
    yaml += "    url: \"" + std::string(download_base) + "/" + std::string(name) + ".txt\"\n";
    yaml += "    path: ./ruleset/" + std::string(name) + ".yaml\n";
    yaml += "    interval: 86400\n";
  }
  yaml += "rules:\n";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    yaml += "  - " + std::string(rules[i]);
    if (i + 1 < rules.size()) yaml += "\n";
  }
  return yaml;
}

}  // namespace

std::string RuleDownloadBase() {
  std::string base = common::EndpointSetting("RULE_DOWNLOAD_BASE", ZELTO_RULE_DOWNLOAD_BASE);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string BuiltInClashYaml(std::string_view name, std::string_view download_base) {
  if (name == "cn_blacklist") return ComposeYaml(kBlacklistRules, download_base);
  if (name == "cn_whitelist") return ComposeYaml(kWhitelistRules, download_base);
  return {};
}

std::string BuiltInClashYaml(std::string_view name) {
  return BuiltInClashYaml(name, RuleDownloadBase());
}

}  // namespace zelto::rule
