#include "client/service/core/rule/providers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/service/core/rule/providers_download.h"
#include "client/service/core/rule/providers_test_server.h"
#include "client/service/core/rule/updater_test_support.h"
#include "tests/support/test_support.h"

namespace zelto::rule {
namespace {

namespace fs = std::filesystem;
using Patterns = std::vector<std::string>;

const std::string kStoredGfw = "payload:\n  - 'stored.example'\n";

class ProviderFiles : public ::testing::Test {
 protected:
  RuleProvider Gfw() const {
    return {.Type = "http",
            .Behavior = "domain",
            .URL = server_.BaseUrl() + "/gfw.txt",
            .Path = "./ruleset/gfw.yaml",
            .Interval = 86400,
            .Rules = {}};
  }
  fs::path StoredFile() const { return folder_.Data() / "cache" / "rules" / "gfw.yaml"; }

  // The rule file as an earlier download left it, `age` old.
  void Store(const std::string& content, std::chrono::seconds age) {
    fs::create_directories(StoredFile().parent_path());
    zelto::testing::WriteFileBytes(StoredFile(), content);
    fs::last_write_time(StoredFile(), fs::file_time_type::clock::now() - age);
  }

  int GfwDownloads() {
    const auto hits = server_.Hits();
    const auto it = hits.find("gfw.txt");
    return it == hits.end() ? 0 : it->second;
  }

  test::TestDataFolder folder_;
  test::RuleListServer server_{test::ProviderFixtures()};
  RuleDownloads downloads_{std::chrono::milliseconds(0)};
};

// With the "+." entries as served (the conversion rewrites them, not the reader).
Patterns Served() {
  return {"+.blocked.example", "single.blocked.example"};
}

TEST_F(ProviderFiles, AFileIsDownloadedAgainOnceItIsAsOldAsTheInterval) {
  struct Case {
    std::chrono::seconds age;
    int downloads;
    Patterns list;
  };
  const Case cases[] = {
      {std::chrono::seconds(86399), 0, {"stored.example"}},
      {std::chrono::seconds(86400), 1, Served()},
  };
  int downloads_before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age.count());
    Store(kStoredGfw, c.age);
    auto list = ReadProviderRules(Gfw(), downloads_);
    ASSERT_TRUE(list.ok()) << list.error().Message();
    EXPECT_EQ(*list, c.list);
    EXPECT_EQ(GfwDownloads() - downloads_before, c.downloads);
    downloads_before = GfwDownloads();
  }
  struct stat info {};
  ASSERT_EQ(stat(StoredFile().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ProviderFiles, AFailedDownloadNeverReplacesTheFile) {
  for (const char* mode : {"404", "cut"}) {
    SCOPED_TRACE(mode);
    server_.SetMode("gfw.txt", mode);
    const int before = GfwDownloads();
    Store(kStoredGfw, std::chrono::seconds(90000));
    auto list = ReadProviderRules(Gfw(), downloads_);
    ASSERT_FALSE(list.ok());
    EXPECT_TRUE(list.error().Message().starts_with("download failed (attempt 3): "))
        << list.error().Message();
    EXPECT_EQ(GfwDownloads() - before, 3);
    EXPECT_EQ(zelto::testing::ReadFileBytes(StoredFile()), kStoredGfw);
    EXPECT_EQ(std::distance(fs::directory_iterator(StoredFile().parent_path()), fs::directory_iterator()), 1)
        << "no temporary file left behind";
  }
}

TEST_F(ProviderFiles, ATruncatedFileIsFetchedOnceMore) {
  Store("payload:\n  - '+.blocked.example'\n  - 'single.bl", std::chrono::seconds(10));
  auto list = ReadProviderRules(Gfw(), downloads_);
  ASSERT_TRUE(list.ok()) << list.error().Message();
  EXPECT_EQ(*list, Served());
  EXPECT_EQ(GfwDownloads(), 1);

  // A malformed file that is complete is an error of its own, not fetched again.
  Store("payload:\n  - a\n - b\n", std::chrono::seconds(10));
  auto malformed = ReadProviderRules(Gfw(), downloads_);
  ASSERT_FALSE(malformed.ok());
  EXPECT_TRUE(malformed.error().Message().starts_with("parse yaml failed: ")) << malformed.error().Message();
  EXPECT_EQ(GfwDownloads(), 1);
}

TEST_F(ProviderFiles, ListsThatNeedNoDownload) {
  RuleProvider inline_rules = Gfw();
  inline_rules.Rules = {"inline.example"};
  auto list = ReadProviderRules(inline_rules, downloads_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, Patterns{"inline.example"});
  EXPECT_FALSE(fs::exists(StoredFile()));

  Store("other: [a]\n", std::chrono::seconds(10));
  auto without_payload = ReadProviderRules(Gfw(), downloads_);
  ASSERT_TRUE(without_payload.ok());
  EXPECT_TRUE(without_payload->empty());

  RuleProvider local = Gfw();
  local.Type = "file";
  local.Interval = 0;
  Store(kStoredGfw, std::chrono::seconds(90000));
  auto from_disk = ReadProviderRules(local, downloads_);
  ASSERT_TRUE(from_disk.ok());
  EXPECT_EQ(*from_disk, Patterns{"stored.example"});
  EXPECT_EQ(GfwDownloads(), 0);

  local.Behavior = "domain-suffix";
  auto unsupported = ReadProviderRules(local, downloads_);
  ASSERT_FALSE(unsupported.ok());
  EXPECT_EQ(unsupported.error().Message(), "unsupported behavior: domain-suffix");
}

}  // namespace
}  // namespace zelto::rule
