#include "client/service/common/system_dirs.h"

#include <gtest/gtest.h>

#include "client/service/common/endpoint_settings.h"
#include "tests/support/test_support.h"

namespace zelto::common {
namespace {

TEST(ProgramDataDir, TrimmedVariableOrVarLib) {
  struct Case {
    std::optional<std::string> value;
    const char* want;
  } cases[] = {
      {"  /tmp/pd \t", "/tmp/pd"},
      {"/srv/x", "/srv/x"},
      {"   ", "/var/lib"},
      {std::nullopt, "/var/lib"},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv env("ProgramData", c.value);
    EXPECT_EQ(ProgramDataDir(), c.want);
  }
  testing::ScopedEnv env("ProgramData", " /tmp/pd ");
  EXPECT_EQ(ServiceDataDir(), "/tmp/pd/zelto");
  EXPECT_EQ(ServiceLogDir(), "/tmp/pd/zelto/logs");
}

TEST(EndpointSetting, EnvironmentReplacesTheBuildValueOnlyWhenSet) {
  EXPECT_EQ(EndpointSetting("TEST_BASE", "https://cdn.example/"), "https://cdn.example/");
  testing::ScopedEnv empty("ZELTO_TEST_BASE", "");
  EXPECT_EQ(EndpointSetting("TEST_BASE", "https://cdn.example/"), "https://cdn.example/");
  testing::ScopedEnv set("ZELTO_TEST_BASE", "http://127.0.0.1:8080/");
  EXPECT_EQ(EndpointSetting("TEST_BASE", "https://cdn.example/"), "http://127.0.0.1:8080/");
}

}  // namespace
}  // namespace zelto::common
