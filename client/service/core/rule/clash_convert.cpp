#include "client/service/core/rule/clash_convert.h"

#include <yaml-cpp/yaml.h>

#include <array>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/rule/providers_download.h"
#include "client/service/core/rule/target.h"
#include "client/service/log/log.h"

namespace zelto::rule {
namespace {

// Private, loopback, link-local and unique-local ranges: what "GEOIP,LAN" stands for.
constexpr std::array<std::string_view, 6> kLanPrefixes{"10.0.0.0/8",  "172.16.0.0/12", "192.168.0.0/16",
                                                       "127.0.0.0/8", "fc00::/7",      "fe80::/10"};

class ConfigShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void ReadText(const YAML::Node& node, std::string& out, std::string_view key) {
  if (!node || node.IsNull()) return;
  if (!node.IsScalar()) throw ConfigShapeError(common::Sprintf("%s: expected a text", key));
  out = node.Scalar();
}

void ReadTextList(const YAML::Node& node, std::vector<std::string>& out, std::string_view key) {
  if (!node || node.IsNull()) return;
  if (!node.IsSequence()) throw ConfigShapeError(common::Sprintf("%s: expected a list", key));
  for (const auto& item : node) {
    out.emplace_back();
    ReadText(item, out.back(), key);
  }
}

RuleProvider ReadProvider(const YAML::Node& node, const std::string& name) {
  RuleProvider provider;
  if (!node || node.IsNull()) return provider;
  if (!node.IsMap()) throw ConfigShapeError(common::Sprintf("rule-providers.%s: expected a mapping", name));
  ReadText(node["type"], provider.Type, "type");
  ReadText(node["behavior"], provider.Behavior, "behavior");
  ReadText(node["url"], provider.URL, "url");
  ReadText(node["path"], provider.Path, "path");
  if (const YAML::Node interval = node["interval"]; interval && !interval.IsNull()) {
    provider.Interval = interval.as<std::int64_t>();
  }
  ReadTextList(node["rules"], provider.Rules, "rules");
  return provider;
}

struct Section {
  std::string header;
  std::vector<std::string> patterns;
};

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (std::size_t start = 0;;) {
    const std::size_t comma = line.find(',', start);
    fields.push_back(line.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return fields;
    start = comma + 1;
  }
}

// The section a RULE-SET line yields from its provider's list, if any.
std::optional<Section> ProviderSection(
    std::string_view provider_name, std::string_view target, const ClashConfig& config,
    const std::map<std::string, std::vector<std::string>, std::less<>>& lists) {
  const auto list = lists.find(provider_name);
  if (list == lists.end() || list->second.empty()) return std::nullopt;
  const auto declared = config.RuleProviders.find(std::string(provider_name));
  // Both arms are views: a "" arm would turn the expression into a temporary std::string.
  const std::string_view behavior = declared == config.RuleProviders.end()
                                        ? std::string_view()
                                        : std::string_view(declared->second.Behavior);
  Section section;
  if (behavior == "domain") {
    section.header = common::Sprintf("[name=%s域名规则,rule=DOMAIN,target=%s]", provider_name, target);
    for (const auto& entry : list->second) {
      // "+.example.com" covers the name and every name below it: the rule text's suffix form.
      section.patterns.push_back(entry.starts_with("+.") ? entry.substr(1) : entry);
    }
  } else if (behavior == "ipcidr") {
    section.header = common::Sprintf("[name=%s网段规则,rule=IP-CIDR,target=%s]", provider_name, target);
    section.patterns = list->second;
  } else {
    return std::nullopt;
  }
  return section;
}

// At most one section per rule line; fields are taken as written, untrimmed.
std::optional<Section> SectionFor(std::string_view line, const ClashConfig& config,
                                  const std::map<std::string, std::vector<std::string>, std::less<>>& lists) {
  const std::vector<std::string_view> fields = SplitFields(line);
  const std::string_view target = TargetText(TargetFromText(fields.back()));
  const std::string_view kind = fields.front();
  if (kind == "GEOIP" && fields.size() >= 3) {
    if (fields[1] == "LAN") {
      Section section{common::Sprintf("[name=LAN,rule=IP-CIDR,target=%s]", target), {}};
      section.patterns.assign(kLanPrefixes.begin(), kLanPrefixes.end());
      return section;
    }
    return Section{common::Sprintf("[name=%s地区,rule=GEOIP,target=%s]", fields[1], target),
                   {std::string(fields[1])}};
  }
  if (kind == "MATCH" && fields.size() >= 2) {
    return Section{common::Sprintf("[name=兜底规则,rule=ANY,target=%s]", target), {"all"}};
  }
  if (kind == "RULE-SET" && fields.size() >= 3) return ProviderSection(fields[1], target, config, lists);
  return std::nullopt;
}

struct LoadedProviders {
  std::map<std::string, std::vector<std::string>, std::less<>> lists;
  std::map<std::string, common::Error, std::less<>> errors;
};

LoadedProviders LoadProviders(const ClashConfig& config, common::BlockingPool& pool,
                              const ProviderReader& read_provider) {
  LoadedProviders loaded;
  std::mutex results_lock;
  std::vector<std::pair<const std::string*, const RuleProvider*>> each;
  for (const auto& [name, provider] : config.RuleProviders) each.emplace_back(&name, &provider);
  common::RunEach(pool, each.size(), [&](std::size_t i) {
    const auto& [name, provider] = each[i];
    log::Trace("Loading provider: %s (type: %s, behavior: %s)", *name, provider->Type, provider->Behavior);
    auto list = read_provider(*provider);
    std::lock_guard lock(results_lock);
    if (!list) {
      log::Trace("Failed to read provider %s: %v", *name, list.error());
      loaded.errors.emplace(*name, list.error());
    } else {
      log::Trace("Successfully loaded %d rules from provider: %s", list->size(), *name);
      loaded.lists.emplace(*name, std::move(*list));
    }
  });
  return loaded;
}

}  // namespace

common::Result<ClashConfig> ParseClashConfig(std::string_view yaml) {
  ClashConfig config;
  try {
    const YAML::Node document = YAML::Load(std::string(yaml));
    if (!document || document.IsNull()) return config;
    if (!document.IsMap()) throw ConfigShapeError("expected a mapping");
    ReadTextList(document["rules"], config.Rules, "rules");
    if (const YAML::Node providers = document["rule-providers"]; providers && !providers.IsNull()) {
      if (!providers.IsMap()) throw ConfigShapeError("rule-providers: expected a mapping");
      for (const auto& entry : providers) {
        const std::string name = entry.first.as<std::string>();
        config.RuleProviders[name] = ReadProvider(entry.second, name);
      }
    }
  } catch (const YAML::Exception& e) {
    return common::Error(e.what());
  } catch (const ConfigShapeError& e) {
    return common::Error(e.what());
  }
  return config;
}

common::Result<std::string> ConvertClashRules(std::string_view yaml, common::BlockingPool& pool,
                                              const ProviderReader& read_provider) {
  log::Trace("Starting to parse YAML content, length: %d bytes", yaml.size());
  auto config = ParseClashConfig(yaml);
  if (!config) {
    log::Trace("YAML unmarshal failed: %v", config.error());
    return common::Errorf("parse main config failed: %w", config.error());
  }
  log::Trace("Successfully parsed main config, found %d rules and %d rule-providers", config->Rules.size(),
             config->RuleProviders.size());
  log::Trace("Loading rule providers concurrently...");

  const LoadedProviders loaded = LoadProviders(*config, pool, read_provider);
  if (!loaded.errors.empty()) {
    const auto& [name, error] = *loaded.errors.begin();
    log::Trace("Provider %s failed: %v", name, error);
    return common::Errorf("read provider %s failed: %w", name, error);
  }
  log::Trace("All providers loaded successfully, total: %d", loaded.lists.size());

  std::string text;
  for (const auto& line : config->Rules) {
    const std::optional<Section> section = SectionFor(line, *config, loaded.lists);
    if (!section || section->patterns.empty()) continue;
    text += section->header + "\n";
    for (const auto& pattern : section->patterns) text += pattern + "\n";
    text += "\n";
  }
  return text;
}

common::Result<std::string> ConvertClashRules(std::string_view yaml, RuleDownloads& downloads) {
  return ConvertClashRules(yaml, downloads.pool(), [&](const RuleProvider& provider) {
    return ReadProviderRules(provider, downloads);
  });
}

}  // namespace zelto::rule
