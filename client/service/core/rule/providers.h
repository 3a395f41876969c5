// Rule providers: the downloadable lists that the Clash rules of a configuration name. A provider's list is
// its inline patterns, or the "payload" list of its file in "<data>/cache/rules", which is downloaded again
// once it is as old as the provider's interval.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::rule {

struct RuleProvider {
  std::string Type;                // "type": only "http" providers are downloaded
  std::string Behavior;            // "behavior": "domain", "ipcidr" or "classical"
  std::string URL;                 // "url"
  std::string Path;                // "path": its last element names the file
  std::int64_t Interval = 0;       // "interval", seconds
  std::vector<std::string> Rules;  // "rules": inline patterns
};

class RuleDownloads;

// The provider's list of patterns, its file downloaded through `downloads` when due. Errors: "storage
// directory not initialized", the download's error, "read file failed: %w", "parse yaml failed: %w",
// "unsupported behavior: %s".
common::Result<std::vector<std::string>> ReadProviderRules(const RuleProvider& provider,
                                                           RuleDownloads& downloads);

}  // namespace zelto::rule
