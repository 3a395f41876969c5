// The country of an IP address, from a GeoLite2 country database in the MaxMind DB format kept in the
// cache folder as "GeoLite2-Country.mmdb". A missing or unreadable file is fetched once per process in the
// background; until then, and whenever no code can be given, the answer is empty.
//
// The GeoIP lock is the innermost lock of a rule match.
#pragma once

#include <string>
#include <string_view>

namespace zelto::geoip {

// Opens the database file or starts its download; once per process, callers arriving meanwhile wait.
void EnsureInitialized();

// Stops a download still running and waits for it: the service's teardown.
void StopDownload();

// The upper-case ISO 3166-1 code of the address text's country, or empty.
std::string Country(std::string_view address);

}  // namespace zelto::geoip
