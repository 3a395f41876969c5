// Fetching the country database: one HTTP GET of a gzip-compressed MaxMind DB file, unpacked into a
// temporary file beside the target, opened once to verify it and renamed over the target. Any failure
// leaves the target as it was and no temporary file behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::geoip {

// More unpacked bytes than this fail the download as a write failure.
inline constexpr std::uint64_t kMaxDatabaseBytes = 256ull << 20;

// The URL of the compressed database: the download base (build setting ZELTO_GEOIP_DOWNLOAD_BASE, or the
// environment variable of that name) followed by "/GeoLite2-Country.mmdb.gz".
std::string DownloadURL();

// Downloads `url` to `path`; a stop request aborts the transfer.
common::Status DownloadDB(const std::filesystem::path& path, std::string_view url,
                          std::uint64_t max_bytes = kMaxDatabaseBytes, std::stop_token stop = {});

}  // namespace zelto::geoip
