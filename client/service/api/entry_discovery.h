// Where the cloud API lives (its entry), in this order: the environment variable ZELTO_ENTRY_URL, the entry
// record last fetched and stored under "antiblock.config", the built-in default entry. Once per run a
// background task fetches the provider's published records from the mirrors, makes the first usable one
// current and stores it. Every new entry host is handed to the direct-domain callback, so API traffic never
// enters the tunnel; the default entry and the environment's are never handed over nor stored.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/service/api/entry_record.h"
#include "client/service/common/error.h"

namespace zelto::api {

using DirectDomainCallback = std::function<void(const std::string& host)>;

// The keys of a published document, when its body is a JSON object with a list "keys"; none otherwise.
std::vector<std::string> DocumentKeys(const std::string& body);

struct DiscoveryOptions {
  AntiblockConfig default_record;
  std::vector<std::string> mirrors;  // base URLs, each ending in "/"
  std::string passphrase;
  std::chrono::milliseconds mirror_timeout = std::chrono::seconds(10);
};

class EntryDiscovery {
 public:
  explicit EntryDiscovery(DiscoveryOptions options);
  ~EntryDiscovery();  // stops the background fetch and waits for it
  EntryDiscovery(const EntryDiscovery&) = delete;
  EntryDiscovery& operator=(const EntryDiscovery&) = delete;

  // Loads the stored record and starts the background fetch, once; concurrent callers wait for the first.
  void EnsureInitialized();
  std::string GetEntry();
  std::string GetUrl(std::string_view path);
  // The current record; the environment's entry takes no part.
  AntiblockConfig GetConfig();
  void SetDirectDomainCallback(DirectDomainCallback callback);

  // Asks each mirror in turn and makes the first record found current: "failed to update from NPM: all
  // mirrors failed" when none yields one.
  common::Status LoadFromMirrors(const std::stop_token& stop = {});
  // Makes `record` current and stores it; hands its host to the callback when the entry changed.
  void UpdateConfig(const AntiblockConfig& record);
  // Waits for the background fetch to end.
  void WaitForFetch();
  // Ends the background fetch early and waits for it.
  void Stop();

 private:
  void LoadFromSetting();
  std::optional<AntiblockConfig> TryFetchFromMirror(const std::string& base, const std::stop_token& stop);
  void AddToDirectRule(const std::string& entry);

  const DiscoveryOptions options_;
  std::once_flag init_once_;
  std::shared_mutex entry_mu_;  // guards current_ and callback_
  AntiblockConfig current_;
  DirectDomainCallback callback_;
  std::mutex fetch_mu_;
  std::jthread fetch_;
};

// The service's discovery options, from the build settings (ZELTO_ENTRY_MIRRORS may replace the mirrors).
DiscoveryOptions ProcessDiscoveryOptions();

// The installed discovery, and its operations.
EntryDiscovery& ProcessEntryDiscovery();
void EnsureInitialized();
std::string GetEntry();
std::string GetUrl(std::string_view path);
AntiblockConfig GetConfig();
void SetDirectDomainCallback(DirectDomainCallback callback);

// The entry without one trailing "/", "/", then the path without one leading "/".
std::string JoinEntryPath(std::string_view entry, std::string_view path);

// The host of a URL without port (an IPv6 address without brackets); nullopt when it does not parse.
std::optional<std::string> UrlHost(std::string_view url);

}  // namespace zelto::api
