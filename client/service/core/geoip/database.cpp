#include "client/service/core/geoip/database.h"

#include <cerrno>
#include <cstring>

#include "client/service/common/format.h"

namespace zelto::geoip {
namespace {

common::Error ReaderError(int status) {
  if (status == MMDB_IO_ERROR && errno != 0) {
    return common::Error(common::Sprintf("%s: %s", MMDB_strerror(status), std::strerror(errno)));
  }
  return common::Error(MMDB_strerror(status));
}

}  // namespace

common::Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path) {
  std::unique_ptr<Database> database(new Database());
  errno = 0;
  const int status = MMDB_open(path.c_str(), MMDB_MODE_MMAP, &database->mmdb_);
  // A failed open has released what it allocated.
  if (status != MMDB_SUCCESS) return ReaderError(status);
  database->open_ = true;
  return database;
}

Database::~Database() {
  if (open_) MMDB_close(&mmdb_);
}

common::Result<std::string> Database::CountryCode(const sockaddr& address) const {
  int mmdb_error = MMDB_SUCCESS;
  MMDB_lookup_result_s result = MMDB_lookup_sockaddr(&mmdb_, &address, &mmdb_error);
  if (mmdb_error != MMDB_SUCCESS) return ReaderError(mmdb_error);
  if (!result.found_entry) return std::string();
  MMDB_entry_data_s data{};
  const int status = MMDB_get_value(&result.entry, &data, "country", "iso_code", nullptr);
  if (status == MMDB_LOOKUP_PATH_DOES_NOT_MATCH_DATA_ERROR) return std::string();
  if (status != MMDB_SUCCESS) return ReaderError(status);
  if (!data.has_data || data.type != MMDB_DATA_TYPE_UTF8_STRING) return std::string();
  return std::string(data.utf8_string, data.data_size);
}

}  // namespace zelto::geoip
