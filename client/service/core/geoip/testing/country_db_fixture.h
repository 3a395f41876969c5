// Test helper: the small country database that tests/tools/make_country_mmdb.pl writes.
//   192.0.2.0/24 CN, 198.51.100.0/24 US, 2001:db8:1::/48 JP, 203.0.113.0/24 a record without a country.
#pragma once

#include <filesystem>
#include <string>

namespace zelto::geoip::testing {

// The database's bytes; `scratch` is a folder the helper may write to.
std::string MakeCountryDatabase(const std::filesystem::path& scratch);

}  // namespace zelto::geoip::testing
