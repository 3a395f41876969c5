#include "client/service/common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "tests/support/test_support.h"

namespace zelto::common {
namespace {

std::size_t EntriesIn(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++n;
  return n;
}

TEST(WriteFileAtomically, ReplacesContentWithModeAndLeavesNoTemporaryFile) {
  testing::ScopedTempDir dir;
  const auto path = dir.path() / "state.bin";
  testing::WriteFileBytes(path, "old content that is longer");
  ::chmod(path.c_str(), 0644);

  ASSERT_TRUE(WriteFileAtomically(path, "new", 0600).ok());
  EXPECT_EQ(testing::ReadFileBytes(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(WriteFileAtomically, FailedRenameKeepsTargetAndRemovesTemporaryFile) {
  testing::ScopedTempDir dir;
  const auto target = dir.path() / "occupied";
  std::filesystem::create_directories(target / "child");  // a non-empty folder cannot be renamed over

  auto written = WriteFileAtomically(target, "bytes", 0600);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().Message().rfind("rename: ", 0), 0u) << written.error().Message();
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(ReadWholeFile, MissingFileIsENOENT) {
  testing::ScopedTempDir dir;
  auto read = ReadWholeFile(dir.path() / "absent");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Errno(), ENOENT);
}

}  // namespace
}  // namespace zelto::common
