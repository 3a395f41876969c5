// The Clash YAML embedded in the two splitting configurations. Both declare the same thirteen rule
// providers, downloaded from the rule-list base URL (the build setting ZELTO_RULE_DOWNLOAD_BASE, which the
// environment variable of the same name overrides at start-up).
#pragma once

#include <string>
#include <string_view>

namespace zelto::rule {

// The rule-list base URL in force, without a trailing "/".
std::string RuleDownloadBase();

// The YAML of "cn_blacklist" or "cn_whitelist" with provider URLs under `download_base`; empty for any
// other name.
std::string BuiltInClashYaml(std::string_view name, std::string_view download_base);
std::string BuiltInClashYaml(std::string_view name);

}  // namespace zelto::rule
