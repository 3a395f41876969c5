// Converting a Clash rule description (rules plus rule providers) into the sectioned rule text.
//
//   rules: [RULE-SET,gfw,PROXY, GEOIP,LAN,DIRECT, MATCH,DIRECT]   gives
//
//   [name=gfw域名规则,rule=DOMAIN,target=PROXY]      one section per rule that yields patterns
//   .example.com                                     ("+.example.com" of the list)
//
//   [name=LAN,rule=IP-CIDR,target=DIRECT]
//   10.0.0.0/8 ...
//
//   [name=兜底规则,rule=ANY,target=DIRECT]            the catch-all, which the rule set skips
//   all
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/rule/providers.h"
#include "client/service/core/rule/providers_download.h"

namespace zelto::rule {

struct ClashConfig {
  std::vector<std::string> Rules;                     // "rules"
  std::map<std::string, RuleProvider> RuleProviders;  // "rule-providers"
};

// Reads the YAML; keys it does not know are ignored.
common::Result<ClashConfig> ParseClashConfig(std::string_view yaml);

using ProviderReader = std::function<common::Result<std::vector<std::string>>(const RuleProvider&)>;

// The rule text of the description. Every declared provider is loaded, all at once on `pool`, whether a
// rule names it or not; one that fails fails the conversion ("read provider %s failed: %w"). A YAML that
// does not parse: "parse main config failed: %w".
common::Result<std::string> ConvertClashRules(std::string_view yaml, common::BlockingPool& pool,
                                              const ProviderReader& read_provider);
// With the providers' lists read (and downloaded when due) through `downloads`, on its threads.
common::Result<std::string> ConvertClashRules(std::string_view yaml, RuleDownloads& downloads);

}  // namespace zelto::rule
