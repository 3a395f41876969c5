#include "client/service/common/file_cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/service/common/paths.h"
#include "tests/support/test_support.h"

namespace zelto::common {
namespace {

TEST(FileCache, RoundTripsRawBytesWithOwnerOnlyMode) {
  testing::ScopedTempDir dir;
  testing::ScopedEnv env("ProgramData", dir.path().string());
  EXPECT_EQ(FileCacheSet("rule_cache_global", "x").error().Message(),
            "file cache not initialized: call common.Init() first");
  ASSERT_TRUE(Init().ok());

  auto missing = FileCacheGet("rule_cache_global");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "file cache not found: rule_cache_global");

  const std::string bytes(
      "\x1f\x8b\x00"
      "binary",
      9);
  ASSERT_TRUE(FileCacheSet("rule_cache_global", bytes).ok());
  const auto file = dir.path() / "zelto" / "cache" / "rule_cache_global.bin";
  EXPECT_EQ(testing::ReadFileBytes(file), bytes);
  EXPECT_EQ(*FileCacheGet("rule_cache_global"), bytes);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(FileCache, KeysThatAreNotPlainFileNamesAreRefused) {
  testing::ScopedTempDir dir;
  testing::ScopedEnv env("ProgramData", dir.path().string());
  ASSERT_TRUE(Init().ok());
  for (const char* key : {"", "..", "../escape", "a/b", "a..b", "/etc/passwd", "sp ace"}) {
    SCOPED_TRACE(key);
    auto set = FileCacheSet(key, "x");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().Message().rfind("invalid file cache key: ", 0), 0u);
    EXPECT_FALSE(FileCacheGet(key).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.bin"));
}

}  // namespace
}  // namespace zelto::common
