// The country of an IP address, from a GeoLite2 country database in the MaxMind DB format kept in the
// cache folder as "GeoLite2-Country.mmdb". A missing or unreadable file is fetched once per service run in
// the background; until then, and whenever no code can be given, the answer is empty.
//
// The GeoIP lock is the innermost lock of a rule match.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "client/service/common/error.h"

namespace zelto::geoip {

class Database;

class GeoIP {
 public:
  GeoIP();
  ~GeoIP();  // stops a download still running and waits for it
  GeoIP(const GeoIP&) = delete;
  GeoIP& operator=(const GeoIP&) = delete;

  // Opens the database file or starts its download; once, callers arriving meanwhile wait.
  void EnsureInitialized();
  // The upper-case ISO 3166-1 code of the address text's country, or empty.
  std::string Country(std::string_view address);

 private:
  void Initialize();
  common::Status LoadDBFromFile(const std::filesystem::path& path);
  void DownloadAndLoadDB(std::stop_token stop);

  std::once_flag init_once_;
  std::shared_mutex mu_;  // the GeoIP lock, guarding `reader_`
  std::unique_ptr<Database> reader_;
  // Last: a running download is stopped and joined before the reader and its lock go away.
  std::jthread download_;
};

// The installed GeoIP's EnsureInitialized and Country.
void EnsureInitialized();
std::string Country(std::string_view address);

}  // namespace zelto::geoip
