#include "client/service/common/loopback_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zelto::common {
namespace {

TEST(LoopbackHost, OnlyLoopbackNamesWithTheListeningPort) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:6060", true},
      {"localhost:6060", true},
      {"LOCALHOST:6060", true},
      {"[::1]:6060", true},
      {"127.0.0.1", false},
      {"localhost", false},
      {"127.0.0.1:16060", false},
      {"127.0.0.1:606", false},
      {"127.0.0.1:6060 ", false},
      {"127.0.0.2:6060", false},
      {"::1:6060", false},
      {"[::1]", false},
      {"rebound.example:6060", false},
      {"localhost.evil:6060", false},
      {"x.127.0.0.1:6060", false},
      {"", false},
      {":6060", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(IsLoopbackHost(host, 6060), allowed) << host;
}

}  // namespace
}  // namespace zelto::common
