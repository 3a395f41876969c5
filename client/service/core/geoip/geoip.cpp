#include "client/service/core/geoip/geoip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/core/geoip/database.h"
#include "client/service/core/geoip/geoip_download.h"
#include "client/service/log/log.h"

namespace zelto::geoip {
namespace {

namespace fs = std::filesystem;

fs::path DatabasePath() {
  return common::JoinPath("cache", "GeoLite2-Country.mmdb");
}

// An IPv4 (or IPv4-mapped) or IPv6 address text as a socket address; a zone suffix is no address.
std::optional<sockaddr_storage> ParseAddress(std::string_view text) {
  const std::string terminated(text);
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  if (inet_pton(AF_INET, terminated.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    return storage;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, terminated.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    v4->sin_family = AF_INET;
    std::memcpy(&v4->sin_addr, &v6.s6_addr[12], 4);
  } else {
    auto* sa6 = reinterpret_cast<sockaddr_in6*>(&storage);
    sa6->sin6_family = AF_INET6;
    sa6->sin6_addr = v6;
  }
  return storage;
}

}  // namespace

GeoIP::GeoIP() = default;

GeoIP::~GeoIP() = default;

common::Status GeoIP::LoadDBFromFile(const fs::path& path) {
  auto opened = Database::Open(path);
  if (!opened) return common::Errorf("打开数据库失败: %v", opened.error());
  std::unique_ptr<Database> replaced;
  {
    std::unique_lock lock(mu_);
    replaced = std::exchange(reader_, std::move(*opened));
  }
  replaced.reset();  // closed outside the lock
  log::Info("GeoIP: Database loaded successfully");
  return {};
}

void GeoIP::DownloadAndLoadDB(std::stop_token stop) {
  pthread_setname_np(pthread_self(), "geoip");
  const fs::path path = DatabasePath();
  if (auto downloaded = DownloadDB(path, DownloadURL(), kMaxDatabaseBytes, stop); !downloaded) {
    log::Error("GeoIP: Async download failed: %v", downloaded.error());
    return;
  }
  if (auto loaded = LoadDBFromFile(path); !loaded) {
    log::Error("GeoIP: Failed to load after download: %v", loaded.error());
  }
}

void GeoIP::Initialize() {
  const fs::path path = DatabasePath();
  std::error_code ignored;
  if (fs::exists(path, ignored)) {
    const auto loaded = LoadDBFromFile(path);
    if (loaded) {
      log::Info("GeoIP: Local database loaded successfully");
      return;
    }
    log::Warn("GeoIP: Failed to load local database: %v", loaded.error());
  }
  if (common::IsReadOnlyMode()) {
    log::Info("GeoIP: readonly mode, database not found, skipping download");
    return;
  }
  log::Info("GeoIP: Database not found, starting async download...");
  download_ = std::jthread([this](std::stop_token stop) { DownloadAndLoadDB(std::move(stop)); });
}

void GeoIP::EnsureInitialized() {
  std::call_once(init_once_, [this] { Initialize(); });
}

std::string GeoIP::Country(std::string_view address) {
  EnsureInitialized();
  std::shared_lock lock(mu_);
  if (!reader_) {
    log::Debug("GeoIP: Database not initialized");
    return {};
  }
  const auto parsed = ParseAddress(address);
  if (!parsed) {
    log::Debug("GeoIP: Invalid IP address %q: %v", address, common::Error("unable to parse IP"));
    return {};
  }
  auto code = reader_->CountryCode(reinterpret_cast<const sockaddr&>(*parsed));
  if (!code) {
    log::Debug("GeoIP: Query failed: %v", code.error());
    return {};
  }
  if (code->empty()) {
    log::Debug("GeoIP: Country code not found for IP %q", address);
    return {};
  }
  log::Debug("GeoIP: IP %q -> %s", address, *code);
  return std::move(*code);
}

void EnsureInitialized() {
  common::Owned<GeoIP>::Get().EnsureInitialized();
}

std::string Country(std::string_view address) {
  return common::Owned<GeoIP>::Get().Country(address);
}

}  // namespace zelto::geoip
