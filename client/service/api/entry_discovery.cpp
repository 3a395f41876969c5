#include "client/service/api/entry_discovery.h"

#include <pthread.h>

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "client/service/common/endpoint_settings.h"
#include "client/service/common/http/http_client.h"
#include "client/service/common/json_nesting.h"
#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/common/settings.h"
#include "client/service/common/storage.h"
#include "client/service/log/log.h"

namespace zelto::api {
namespace {

constexpr std::string_view kStorageKey = "antiblock.config";
constexpr std::string_view kPackagePath = "unlock-it/latest";
constexpr const char* kMirrorUserAgent = "npm/10.5.0 node/v20.8.1 linux x64";
constexpr std::size_t kMaxDocumentSize = 1 << 20;
// A document may list more keys; only the first ones are tried, each costing a slow key derivation.
constexpr std::size_t kMaxKeysTried = 8;

std::vector<std::string> SplitMirrors(std::string_view list) {
  std::vector<std::string> mirrors;
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) mirrors.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return mirrors;
}

}  // namespace

std::vector<std::string> DocumentKeys(const std::string& body) {
  std::vector<std::string> keys;
  const auto document = common::ParseOutsideJSON(body);
  if (!document.is_object()) return keys;
  const auto it = document.find("keys");
  if (it == document.end() || !it->is_array()) return keys;
  for (const auto& key : *it) {
    if (keys.size() == kMaxKeysTried) break;
    if (key.is_string()) keys.push_back(key.get<std::string>());
  }
  return keys;
}

std::string JoinEntryPath(std::string_view entry, std::string_view path) {
  if (entry.ends_with('/')) entry.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string url(entry);
  url += '/';
  url += path;
  return url;
}

std::optional<std::string> UrlHost(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  return std::string(parsed->host_address());
}

EntryDiscovery::EntryDiscovery(DiscoveryOptions options)
    : options_(std::move(options)), current_(options_.default_record) {}

EntryDiscovery::~EntryDiscovery() {
  Stop();
}

void EntryDiscovery::EnsureInitialized() {
  std::call_once(init_once_, [this] {
    log::Debug("[antiblock] Starting initialization...");
    log::Debug("[antiblock] Loading from storage...");
    LoadFromSetting();
    log::Debug("[antiblock] Storage load complete");
    log::Debug("[antiblock] Starting async NPM config update...");
    std::lock_guard lock(fetch_mu_);
    fetch_ = std::jthread([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "antiblock");
      (void)LoadFromMirrors(stop);
    });
    log::Debug("[antiblock] Initialization complete");
  });
}

void EntryDiscovery::LoadFromSetting() {
  if (!common::IsInitialized()) return;
  auto stored = common::DataGet<AntiblockConfig>(kStorageKey);
  if (!stored) return;
  {
    std::unique_lock lock(entry_mu_);
    current_ = *stored;
  }
  AddToDirectRule(stored->Entry);
}

std::string EntryDiscovery::GetEntry() {
  EnsureInitialized();
  const std::string overridden = common::EndpointSetting("ENTRY_URL", "");
  if (!overridden.empty()) return overridden;
  std::shared_lock lock(entry_mu_);
  return current_.Entry;
}

std::string EntryDiscovery::GetUrl(std::string_view path) {
  return JoinEntryPath(GetEntry(), path);
}

AntiblockConfig EntryDiscovery::GetConfig() {
  EnsureInitialized();
  std::shared_lock lock(entry_mu_);
  return current_;
}

void EntryDiscovery::SetDirectDomainCallback(DirectDomainCallback callback) {
  std::unique_lock lock(entry_mu_);
  callback_ = std::move(callback);
}

common::Status EntryDiscovery::LoadFromMirrors(const std::stop_token& stop) {
  for (const std::string& mirror : options_.mirrors) {
    if (stop.stop_requested()) break;
    if (auto record = TryFetchFromMirror(mirror, stop)) {
      UpdateConfig(*record);
      return {};
    }
  }
  return common::Error("failed to update from NPM: all mirrors failed");
}

std::optional<AntiblockConfig> EntryDiscovery::TryFetchFromMirror(const std::string& base,
                                                                  const std::stop_token& stop) {
  const std::string url = base + std::string(kPackagePath);
  auto options =
      common::http::DownloadOptions({.total = options_.mirror_timeout, .connect = options_.mirror_timeout});
  options.user_agent = kMirrorUserAgent;
  options.accept_encoding = "gzip, deflate";
  auto answer =
      common::http::Fetch({.url = url, .max_body = kMaxDocumentSize, .stop = stop}, std::move(options));
  if (!answer) {
    log::Debug("[antiblock] Mirror %s failed: %v", base, answer.error());
    return std::nullopt;
  }
  if (answer->stopped) return std::nullopt;
  for (const std::string& key : DocumentKeys(answer->body)) {
    if (stop.stop_requested()) return std::nullopt;
    if (auto record = TryDecryptConfig(key, options_.passphrase)) return record;
  }
  return std::nullopt;
}

void EntryDiscovery::UpdateConfig(const AntiblockConfig& record) {
  std::string previous_entry;
  {
    std::unique_lock lock(entry_mu_);
    previous_entry = current_.Entry;
    current_ = record;
    if (common::IsInitialized()) (void)common::DataSet(kStorageKey, record);
  }
  if (record.Entry != previous_entry) AddToDirectRule(record.Entry);
}

void EntryDiscovery::AddToDirectRule(const std::string& entry) {
  const auto host = UrlHost(entry);
  if (!host || host->empty()) return;
  DirectDomainCallback callback;
  {
    std::shared_lock lock(entry_mu_);
    callback = callback_;
  }
  if (callback) callback(*host);
}

void EntryDiscovery::WaitForFetch() {
  std::lock_guard lock(fetch_mu_);
  if (fetch_.joinable()) fetch_.join();
}

void EntryDiscovery::Stop() {
  std::lock_guard lock(fetch_mu_);
  if (!fetch_.joinable()) return;
  fetch_.request_stop();
  fetch_.join();
}

DiscoveryOptions ProcessDiscoveryOptions() {
  DiscoveryOptions options;
  options.default_record.Entry = std::string(common::DefaultApiEntry());
  options.mirrors = SplitMirrors(common::EndpointSetting("ENTRY_MIRRORS", common::EntryMirrorBases()));
  options.passphrase = std::string(common::EntryRecordPassphrase());
  return options;
}

EntryDiscovery& ProcessEntryDiscovery() {
  return common::Owned<EntryDiscovery>::Get();
}

void EnsureInitialized() {
  ProcessEntryDiscovery().EnsureInitialized();
}
std::string GetEntry() {
  return ProcessEntryDiscovery().GetEntry();
}
std::string GetUrl(std::string_view path) {
  return ProcessEntryDiscovery().GetUrl(path);
}
AntiblockConfig GetConfig() {
  return ProcessEntryDiscovery().GetConfig();
}
void SetDirectDomainCallback(DirectDomainCallback callback) {
  ProcessEntryDiscovery().SetDirectDomainCallback(std::move(callback));
}

}  // namespace zelto::api
