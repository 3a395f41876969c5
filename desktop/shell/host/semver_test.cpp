/*
 * Checks parse_semver against a table of strings it must accept or refuse, then checks the five
 * parts it reads from one accepted version.
 */
#include "desktop/shell/host/semver.h"

#include <gtest/gtest.h>

namespace zelto::desktop {
namespace {

TEST(SemVerTest, ReadsSemanticVersionsOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The numeric edges: 18446744073709551615 is the largest 64-bit unsigned value and one more is
  // refused, and "1.0.0-" plus 251 letters is 257 characters, one past the longest accepted text.
  const Case cases[] = {
      {"0.3.18", true},
      {"1.0.0-rc.1+build.5", true},
      {"10.20.30", true},
      {"1.0.0-alpha-1.0.x-y", true},
      {"1.0.0+20130313144700", true},
      {"1.0.0-0.3.7+exp.sha.5114f85", true},
      {"18446744073709551615.0.0", true},
      {"1.0.0-" + std::string(250, 'a'), true},  // 256 characters
      {"0.3", false},
      {"01.2.3", false},
      {"1.2.3.4", false},
      {"v1.2.3", false},
      {"", false},
      {"1.2.3-", false},
      {"1.2.3+", false},
      {"1.2.3-01", false},
      {"1.2.3-a..b", false},
      {"1.2.3+a_b", false},
      {"1.2.3+a+b", false},
      {"1..3", false},
      {"18446744073709551616.0.0", false},
      {"1.0.0-" + std::string(251, 'a'), false},
      // Tens of thousands of characters (an update answer's version) are refused, not read.
      {"1.0.0-" + std::string(30000, 'a'), false},
      {"1.0.0-" + std::string(30000, '1'), false},
  };
  for (const Case& c : cases) {
    SemVer v;
    // Only the first 40 characters go into a failure's message, so the 30000-character cases do
    // not flood the output.
    EXPECT_EQ(parse_semver(c.text, v), c.valid) << c.text.substr(0, 40);
  }
  SemVer v;
  ASSERT_TRUE(parse_semver("1.20.300-rc.1+build.5", v));
  EXPECT_EQ(v.major, 1u);
  EXPECT_EQ(v.minor, 20u);
  EXPECT_EQ(v.patch, 300u);
  // The pre-release and build parts are stored without their leading '-' and '+'.
  EXPECT_EQ(v.pre_release, "rc.1");
  EXPECT_EQ(v.build, "build.5");
}

}  // namespace
}  // namespace zelto::desktop
