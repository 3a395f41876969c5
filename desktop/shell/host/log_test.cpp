/*
 * Tests the line format and escaping, the target filter, truncation of oversized files at open,
 * the level cut-off, the choice of folder from the environment, and the private-folder checks on
 * the fall-back folder. Files and folders live under gtest's TempDir and are removed first, so a
 * rerun starts clean.
 */
#include "desktop/shell/host/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace zelto::desktop {
namespace {

// Encodes 2025-03-07 14:05:09 with the year counted from 1900 and the month from zero.
std::tm sample_time() {
  std::tm t{};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 14;
  t.tm_min = 5;
  t.tm_sec = 9;
  return t;
}

TEST(LogTest, LineFormat) {
  EXPECT_EQ(format_log_line(sample_time(), LogLevel::Info, "zelto_desktop::window", "Startup mode: normal"),
            "[2025-03-07][14:05:09][INFO][zelto_desktop::window] Startup mode: normal");
  EXPECT_EQ(format_log_line(sample_time(), LogLevel::Warn, "zelto_desktop", "x"),
            "[2025-03-07][14:05:09][WARN][zelto_desktop] x");
}

TEST(LogTest, ControlCharactersInValuesAreEscaped) {
  // A raw newline would begin a forged line; escaped as \n it stays in this one, and ESC becomes
  // \x1b.
  EXPECT_EQ(format_log_line(sample_time(), LogLevel::Info, "t", "Setting locale to: en\n[forged]\x1b\t"),
            "[2025-03-07][14:05:09][INFO][t] Setting locale to: en\\n[forged]\\x1b\\t");
  // UTF-8 text stays as it is.
  EXPECT_EQ(format_log_line(sample_time(), LogLevel::Info, "t", "退出"),
            "[2025-03-07][14:05:09][INFO][t] 退出");
}

TEST(LogTest, HttpClientTargetsAreFiltered) {
  EXPECT_FALSE(log_target_filter("libcurl"));
  EXPECT_FALSE(log_target_filter("libcurl::connect"));
  // The prefix must be whole and in matching case.
  EXPECT_TRUE(log_target_filter("libcur"));
  EXPECT_TRUE(log_target_filter("LIBCURL"));
  EXPECT_TRUE(log_target_filter("zelto_desktop"));
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(LogTest, OversizedFileIsBegunAnewAndTraceIsDropped) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "zelto-log-test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto big = dir / "big.log", exact = dir / "exact.log";
  // big is one byte over the limit of 100 and exact is at it, covering both sides of the strict
  // comparison in open.
  std::ofstream(big) << std::string(101, 'x');
  std::ofstream(exact) << std::string(100, 'y');
  Logger logger;
  // to_stdout is false, so only the two files receive lines.
  ASSERT_EQ(logger.open({LogLevel::Debug, false, {big, exact}, 100}), "");
  logger.write(LogLevel::Debug, "zelto_desktop", "kept");
  logger.write(LogLevel::Trace, "zelto_desktop", "dropped");
  // Info is within max_level, so only the target filter drops this record.
  logger.write(LogLevel::Info, "libcurl", "dropped");
  // big was truncated at open, so it now begins with the stamp of the new line.
  EXPECT_TRUE(read_all(big).starts_with("["));
  EXPECT_NE(read_all(big).find("[DEBUG][zelto_desktop] kept\n"), std::string::npos);
  EXPECT_EQ(read_all(big).find("dropped"), std::string::npos);
  // exact kept its 100 bytes, and O_APPEND put the new line after them.
  EXPECT_TRUE(read_all(exact).starts_with(std::string(100, 'y') + "["));
}

TEST(LogTest, FolderFromXdgDataHomeElseHomeElseFallback) {
  setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(compute_log_folder().path, "/data/zelto/logs");
  // A relative XDG_DATA_HOME is ignored and HOME is used.
  setenv("XDG_DATA_HOME", "relative", 1);
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(compute_log_folder().path, "/home/u/.local/share/zelto/logs");
  unsetenv("XDG_DATA_HOME");
  unsetenv("HOME");
  LogFolder folder = compute_log_folder();
  EXPECT_TRUE(folder.fallback);
  EXPECT_EQ(folder.path, "/tmp/zelto");
}

TEST(LogTest, FallbackFolderMustBePrivate) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "zelto-fallback-test";
  std::filesystem::remove_all(dir);
  EXPECT_EQ(prepare_log_folder({dir, true}), "");
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Masks out the file-type bits of st_mode and keeps only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0777);
  EXPECT_NE(prepare_log_folder({dir, true}), "");
  std::filesystem::remove_all(dir);
  auto link = std::filesystem::path(::testing::TempDir()) / "zelto-fallback-link";
  std::filesystem::remove(link);
  // mkdir on the link gives EEXIST, but lstat sees a symlink rather than a directory, so the
  // folder is refused.
  std::filesystem::create_directory_symlink(::testing::TempDir(), link);
  EXPECT_NE(prepare_log_folder({link, true}), "");
  std::filesystem::remove(link);
}

}  // namespace
}  // namespace zelto::desktop
