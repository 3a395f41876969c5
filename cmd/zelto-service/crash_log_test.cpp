/*
 * Tests both crash-log writers. The ordinary writer is checked against the exact layout, written
 * into a nested folder it must create, at a fixed time in UTC. The signal writer runs in a forked
 * child that installs a one-shot SIGSEGV handler, writes the log and raises the signal again. The
 * parent checks that the child died of that signal and that the folder's file has a panic name and
 * the expected header.
 */
#include "cmd/zelto-service/crash_log.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace zelto::cmd {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The pid in the name keeps concurrent test processes apart, and remove_all clears leftovers so
// the directory holds only this run's file.
std::filesystem::path TempFolder(const char* name) {
  auto folder = std::filesystem::temp_directory_path() / (std::string(name) + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  return folder;
}

TEST(CrashLogTest, WritesTheLayoutIntoAFolderItMakes) {
  const auto folder = TempFolder("crash-log-test-");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto when = std::chrono::system_clock::from_time_t(1767225600);  // 2026-01-01T00:00:00Z
  // The "logs" subfolder does not exist yet, so this also checks that it gets created. TZ=UTC
  // above makes the local timestamp end in Z.
  auto path = WriteCrashLog(folder / "logs", when, "boom", "frame 1\nframe 2");
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(path->filename(), "panic-1767225600.log");
  EXPECT_EQ(
      ReadFile(*path),
      "Panic at 2026-01-01T00:00:00Z\nOS: linux/amd64\n\nError: boom\n\nStack Trace:\nframe 1\nframe 2\n");
  std::filesystem::remove_all(folder);
}

TEST(CrashLogTest, FatalSignalWritesTheLogThenDiesOfTheSignal) {
  const auto folder = TempFolder("crash-signal-test-");
  std::filesystem::create_directories(folder);
  // Forking keeps the fatal signal in the child, and the parent only inspects the result.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    PrepareSignalCrashLog(folder);
    struct sigaction action {};
    action.sa_handler = [](int signal_number) {
      WriteSignalCrashLog(signal_number);
      ::raise(signal_number);
    };
    // SA_RESETHAND restores the default action once the handler is entered, so the raise inside
    // the handler ends the child with SIGSEGV. Reaching _exit(0) would make the WIFSIGNALED check
    // fail.
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGSEGV, &action, nullptr);
    ::raise(SIGSEGV);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  std::filesystem::directory_iterator files(folder);
  ASSERT_NE(files, std::filesystem::directory_iterator());
  const std::string text = ReadFile(files->path());
  EXPECT_TRUE(std::regex_search(files->path().filename().string(), std::regex(R"(^panic-\d+\.log$)")));
  // The zone part accepts Z or ±hh:mm because this test does not set TZ itself. ".+" requires at
  // least one stack line.
  EXPECT_TRUE(std::regex_search(
      text, std::regex(R"(^Panic at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)\nOS: linux/amd64\n\n)"
                       R"(Error: signal SIGSEGV: segmentation violation\n\nStack Trace:\n.+)")))
      << text;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace zelto::cmd
