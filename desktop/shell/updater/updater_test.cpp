/*
 * Tests the progress percentages, the empty update-status slot with its JSON form, and the
 * settings that check_update_now must refuse. Each settings case builds a fresh UpdateManager,
 * runs a manual check and expects a failure whose text holds the given words. The last case passes
 * every settings check and fails only when connecting to port 9 on the local host.
 */
#include "desktop/shell/updater/updater.h"

#include <gtest/gtest.h>

#include <vector>

namespace zelto::desktop {
namespace {

// Feeds every chunk to one DownloadProgress, so the count and the last logged percentage carry
// across chunks, and collects the percentages it reports.
std::vector<std::uint32_t> lines_for(const std::vector<std::size_t>& chunks,
                                     std::optional<std::uint64_t> total) {
  DownloadProgress progress;
  std::vector<std::uint32_t> lines;
  for (std::size_t chunk : chunks) {
    if (auto percent = progress.on_chunk(chunk, total)) lines.push_back(*percent);
  }
  return lines;
}

TEST(DownloadProgressTest, LinesAtTenPointSteps) {
  // Twenty 50-byte chunks of 1000 give 5, 10, 15 and so on up to 100 percent; only every second
  // one reaches the next 10-point step.
  EXPECT_EQ(lines_for(std::vector<std::size_t>(20, 50), 1000),
            (std::vector<std::uint32_t>{10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
  // A jump from 5 % to 27 % shows 27; the next line comes at 37 or more.
  EXPECT_EQ(lines_for({50, 220, 90, 10, 630}, 1000), (std::vector<std::uint32_t>{27, 37, 100}));
  // No announced length: no lines.
  EXPECT_TRUE(lines_for(std::vector<std::size_t>(20, 50), std::nullopt).empty());
  // A server that sends more than it announced, and one that announces nothing at all.
  EXPECT_EQ(lines_for({2000}, 1000), (std::vector<std::uint32_t>{200}));
  // With a total of 0 and nothing received, the percentage is 0/0, which is NaN, so no line
  // appears. One byte against a total of 0 gives infinity, which is clamped to the uint32 maximum.
  EXPECT_TRUE(lines_for({0}, 0).empty());
  EXPECT_EQ(lines_for({1}, 0), (std::vector<std::uint32_t>{4294967295u}));
}

TEST(UpdateCommandsTest, NothingPending) {
  EXPECT_FALSE(get_update_status().has_value());
  EXPECT_EQ(to_json(UpdateInfo{"0.3.18", "0.3.19", std::nullopt}).dump(),
            R"({"current_version":"0.3.18","new_version":"0.3.19","release_notes":null})");
}

TEST(UpdateManagerTest, RefusesSettingsItCannotWorkWith) {
  struct Case {
    std::vector<std::string> endpoints;
    std::string pubkey;
    std::string installer;
    const char* error;
  };
  const std::string key =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRkU5NUQ2Mjk5OUEyQ0Q2NwpSV1JuemFLWktkYVYvclZHTEZtcl"
      "VxZFp5"
      "QVUvYXFrcmZkWittWUc1cEFiL2daQ01oQnlSUy92Kwo=";
  // The second case shows that every endpoint is checked, not only the first.
  const Case cases[] = {
      {{"http://127.0.0.1:9/a.json"}, key, "/bin/true", "is not an https URL"},
      {{"https://127.0.0.1:9/a.json", "file:///etc/passwd"}, key, "/bin/true", "is not an https URL"},
      {{}, key, "/bin/true", "no update endpoint"},
      {{"https://127.0.0.1:9/a.json"}, "bm90IGEga2V5", "/bin/true", "invalid updater public key"},
      {{"https://127.0.0.1:9/a.json"}, key, "install-update", "not an absolute path"},
      // Reachable settings: the endpoint refuses the connection at once.
      {{"https://127.0.0.1:9/a.json"}, key, "/bin/true", "https://127.0.0.1:9/a.json: "},
  };
  for (const auto& c : cases) {
    UpdaterConfig config;
    config.endpoints = c.endpoints;
    config.pubkey = c.pubkey;
    config.installer = c.installer;
    config.current_version = "0.3.18";
    parse_semver(config.current_version, config.current);
    UpdateManager manager(config);
    UpdateCheckAnswer answer = manager.check_update_now();
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.text.find(c.error), std::string::npos) << answer.text;
  }
}

}  // namespace
}  // namespace zelto::desktop
