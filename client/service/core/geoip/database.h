// An open MaxMind DB file answering country look-ups. Look-ups may run on many threads at once.
#pragma once

#include <maxminddb.h>

#include <filesystem>
#include <memory>
#include <string>

#include "client/service/common/error.h"

namespace zelto::geoip {

class Database {
 public:
  // Error: the reader's reason ("Error opening the specified MaxMind DB file", ...).
  static common::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // The record's "country" / "iso_code", empty when the address is not in the database or its record has
  // no code; an error when the look-up or the decoding fails.
  common::Result<std::string> CountryCode(const sockaddr& address) const;

 private:
  Database() = default;
  MMDB_s mmdb_{};
  bool open_ = false;
};

}  // namespace zelto::geoip
