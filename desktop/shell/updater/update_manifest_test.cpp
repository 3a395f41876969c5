/*
 * Tests the semantic-version order that decides whether a release is newer, and the manifest
 * parser against a table of valid and broken manifests. The version test walks a list in ascending
 * order and checks each neighbouring pair in both directions, so compare_semver must be consistent
 * both ways as well as ordered. Build metadata after '+' must not change the order. In the table
 * test, each error entry only has to appear somewhere in the returned text.
 */
#include "desktop/shell/updater/update_manifest.h"

#include <gtest/gtest.h>

namespace zelto::desktop {
namespace {

// A text that does not parse fails the current test without aborting it; the function then returns
// whatever parse_semver left in v.
SemVer version(const char* text) {
  SemVer v;
  EXPECT_TRUE(parse_semver(text, v)) << text;
  return v;
}

TEST(UpdateManifestTest, VersionOrder) {
  // Each is lower than the next (the order of the semantic-versioning rules' own example, and more).
  const char* ascending[] = {"0.3.9", "0.3.17", "0.3.18-rc.1", "0.3.18", "0.3.19", "0.4.0", "1.0.0-alpha",
                             "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "10.0.0",
                             // numbers beyond 64 bits still compare as numbers
                             "10.0.1-99999999999999999999", "10.0.1-100000000000000000000", "10.0.1-a"};
  // Stops one short of the end so that ascending[i + 1] stays in range; the 18 entries give 17
  // pairs.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_semver(version(ascending[i]), version(ascending[i + 1])), 0) << ascending[i];
    EXPECT_GT(compare_semver(version(ascending[i + 1]), version(ascending[i])), 0) << ascending[i];
  }
  EXPECT_EQ(compare_semver(version("0.3.18"), version("0.3.18+build.7")), 0);
}

TEST(UpdateManifestTest, ManifestTable) {
  struct Case {
    const char* text;
    const char* error;  // part of the error, or nullptr for success
  };
  // The first two cases succeed and must give the same version, url and signature. The first also
  // has a windows entry, which must be skipped. The case that repeats `version` must be refused
  // rather than keep the later value.
  const Case cases[] = {
      {R"({"version":"0.3.19","notes":"n","pub_date":"2026-12-15T00:00:00Z","platforms":{
          "windows-x86_64":{"url":"https://x/w.exe","signature":"w"},
          "linux-x86_64":{"url":"https://x/l.deb","signature":"c2ln"}}})",
       nullptr},
      {R"({"version":"0.3.19","notes":null,"platforms":{"linux-x86_64":{"url":"https://x/l.deb","signature":"c2ln"}}})",
       nullptr},
      {R"({"version":"v0.3.19","platforms":{}})", "is not a semantic version"},
      {R"({"version":19,"platforms":{}})", "`version` must be a string"},
      {R"({"version":"0.3.19","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "no release for platform linux-x86_64"},
      {R"({"version":"0.3.19","platforms":{"linux-x86_64":{"url":"u"}}})", "needs the strings"},
      {R"({"version":"0.3.19","platforms":{"linux-x86_64":{"url":"u","signature":"s"}},"version":"9.0.0"})",
       "invalid update manifest"},
      {R"({"version":"0.3.19","notes":5,"platforms":{}})", "`notes` must be a string"},
      {"<html>Service Unavailable</html>", "invalid update manifest"},
      {"[]", "not a JSON object"},
  };
  for (const auto& c : cases) {
    // The platform argument is left out, so the default kUpdatePlatform is used.
    auto result = parse_update_manifest(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(std::holds_alternative<Release>(result)) << c.text << ": " << std::get<std::string>(result);
      const auto& release = std::get<Release>(result);
      EXPECT_EQ(release.version, "0.3.19");
      EXPECT_EQ(release.semver.patch, 19u);
      EXPECT_EQ(release.url, "https://x/l.deb");
      EXPECT_EQ(release.signature, "c2ln");
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
      EXPECT_NE(std::get<std::string>(result).find(c.error), std::string::npos)
          << std::get<std::string>(result);
    }
  }
  // Notes are checked outside the loop because the two successful cases differ only there: a
  // string gives that string, and null gives no value.
  EXPECT_EQ(std::get<Release>(parse_update_manifest(cases[0].text)).notes, "n");
  EXPECT_FALSE(std::get<Release>(parse_update_manifest(cases[1].text)).notes.has_value());
}

}  // namespace
}  // namespace zelto::desktop
