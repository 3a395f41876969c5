#include "client/service/common/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/test_support.h"

namespace zelto::common {
namespace {

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Paths, InitFixesDefaultFoldersOnce) {
  testing::ScopedTempDir dir;
  testing::ScopedEnv env("ProgramData", "  " + dir.path().string() + "  ");
  EXPECT_FALSE(IsInitialized());
  EXPECT_TRUE(GetPath("data").empty());

  ASSERT_TRUE(Init().ok());
  const auto base = dir.path() / "zelto";
  EXPECT_TRUE(IsInitialized());
  EXPECT_EQ(GetPath("data"), base);
  EXPECT_EQ(GetPath("cache"), base / "cache");
  EXPECT_EQ(GetPath("log"), base / "logs");
  EXPECT_EQ(GetPath("anything"), base);
  EXPECT_FALSE(GetPath("temp").empty());
  for (const auto& folder : {base, base / "cache", base / "logs"}) EXPECT_EQ(ModeOf(folder), 0755u);
  EXPECT_EQ(JoinPath("cache", "rules", "../geo.mmdb"), base / "cache" / "geo.mmdb");

  // A second Init changes only the mode.
  EXPECT_FALSE(IsReadOnlyMode());
  ASSERT_TRUE(Init("/elsewhere", "", "", "", "readonly").ok());
  EXPECT_TRUE(IsReadOnlyMode());
  EXPECT_EQ(GetPath("data"), base);
}

TEST(Paths, FolderFailureIsOnlyAWarning) {
  testing::ScopedTempDir dir;
  const auto blocked = dir.path() / "file";
  testing::WriteFileBytes(blocked, "not a folder");

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(Init((dir.path() / "data").string(), (blocked / "cache").string()).ok());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("[common] Warning: failed to create directory " + (blocked / "cache").string()),
            std::string::npos)
      << printed;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data"));
}

}  // namespace
}  // namespace zelto::common
