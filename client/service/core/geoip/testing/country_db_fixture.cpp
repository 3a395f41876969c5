#include "client/service/core/geoip/testing/country_db_fixture.h"

#include <cstdlib>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace zelto::geoip::testing {

std::string MakeCountryDatabase(const std::filesystem::path& scratch) {
  const std::filesystem::path output = scratch / "country-fixture.mmdb";
  const std::string command = "perl '" + (zelto::testing::ToolsDir() / "make_country_mmdb.pl").string() +
                              "' '" + output.string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("make_country_mmdb.pl failed");
  return zelto::testing::ReadFileBytes(output);
}

}  // namespace zelto::geoip::testing
