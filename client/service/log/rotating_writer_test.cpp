#include "client/service/log/rotating_writer.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client/service/log/core.h"
#include "tests/support/test_support.h"

namespace zelto::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;
using zelto::testing::ReadFileBytes;
using zelto::testing::ScopedTempDir;
using zelto::testing::WriteFileBytes;

// A clock the test moves by hand; read from the writer's background thread too.
class FakeClock {
 public:
  explicit FakeClock(system_clock::time_point start) : now_(start) {}
  void Advance(system_clock::duration by) { now_.store(now_.load() + by); }
  RotatingWriter::Clock AsClock() {
    return [this] { return now_.load(); };
  }

 private:
  std::atomic<system_clock::time_point> now_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;
};

// Runs a command through the shell and collects its standard output.
CommandResult Run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}  // temp paths hold no quote

// The decompressed content of a gzip file, checked with the system's gzip first.
std::string Gunzip(const fs::path& path) {
  EXPECT_EQ(Run("gzip -t " + Quoted(path)).exit_code, 0) << path;
  const CommandResult decompressed = Run("gzip -dc " + Quoted(path));
  EXPECT_EQ(decompressed.exit_code, 0) << path;
  return decompressed.output;
}

std::vector<std::string> FileNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A line of exactly `length` bytes, newline included, that names itself.
std::string Line(int number, std::size_t length = 40) {
  std::string line = "line " + std::to_string(number) + " ";
  line.resize(length - 1, '.');
  return line + "\n";
}

const system_clock::time_point kStart = sys_days{2025y / January / 15d} + 7h + 30min + 123ms;

TEST(RotatingWriter, KeepsTheNewestSevenCompressedCopies) {
  ScopedTempDir dir;
  FakeClock clock(kStart);
  RotatingWriter writer(dir.path() / "service.log", {.max_bytes = 64}, clock.AsClock());
  // Each 40-byte line after the first would take the file past 64 bytes: ten lines, nine rotations.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(writer.Write(Line(i))) << i;
    clock.Advance(1s);
  }
  writer.WaitForBackgroundWork();

  // Rotation i (at kStart + i seconds) moved line i - 1 aside; the copies of lines 0 and 1 are the oldest.
  std::vector<std::string> expected_names = {"service.log"};
  for (int i = 3; i <= 9; ++i) {
    expected_names.push_back("service-2025-01-15T07-30-0" + std::to_string(i) + ".123.log.gz");
  }
  std::sort(expected_names.begin(), expected_names.end());
  ASSERT_EQ(FileNames(dir.path()), expected_names);
  for (int i = 3; i <= 9; ++i) {
    const auto copy = dir.path() / ("service-2025-01-15T07-30-0" + std::to_string(i) + ".123.log.gz");
    EXPECT_EQ(Gunzip(copy), Line(i - 1));
  }
  EXPECT_EQ(ReadFileBytes(dir.path() / "service.log"), Line(9));
}

TEST(RotatingWriter, OnOpenRemovesExpiredCopiesAndCompressesLeftOnes) {
  ScopedTempDir dir;
  FakeClock clock(kStart);
  const fs::path expired = dir.path() / "service-2024-12-15T07-30-00.000.log.gz";  // 31 days before
  const fs::path recent = dir.path() / "service-2024-12-17T07-30-00.000.log";      // 29 days before
  const fs::path unrelated = dir.path() / "service-notes.log";
  WriteFileBytes(expired, "old");
  WriteFileBytes(recent, "left uncompressed by an interrupted run\n");
  WriteFileBytes(unrelated, "not a copy");

  RotatingWriter writer(dir.path() / "service.log", {}, clock.AsClock());
  ASSERT_TRUE(writer.Open());
  writer.WaitForBackgroundWork();

  EXPECT_EQ(FileNames(dir.path()), (std::vector<std::string>{"service-2024-12-17T07-30-00.000.log.gz",
                                                             "service-notes.log", "service.log"}));
  EXPECT_EQ(Gunzip(recent.string() + ".gz"), "left uncompressed by an interrupted run\n");
}

TEST(RotatingWriter, AppendsToAnExistingFileOrRotatesItFirstWhenTheWriteWouldNotFit) {
  const struct {
    std::size_t existing;
    bool rotates;
  } cases[] = {{60, false}, {61, true}};
  for (const auto& c : cases) {
    ScopedTempDir dir;
    const fs::path path = dir.path() / "service.log";
    const std::string before(c.existing, 'o');
    WriteFileBytes(path, before);
    FakeClock clock(kStart);
    RotatingWriter writer(path, {.max_bytes = 100, .compress = false}, clock.AsClock());
    ASSERT_TRUE(writer.Write(Line(1)));
    writer.WaitForBackgroundWork();

    const fs::path copy = dir.path() / "service-2025-01-15T07-30-00.123.log";
    if (c.rotates) {
      EXPECT_EQ(ReadFileBytes(copy), before);
      EXPECT_EQ(ReadFileBytes(path), Line(1));
    } else {
      EXPECT_FALSE(fs::exists(copy));
      EXPECT_EQ(ReadFileBytes(path), before + Line(1));
    }
  }
}

TEST(RotatingWriter, RefusesARecordLongerThanTheMaximumAndTheCoreNotesIt) {
  ScopedTempDir dir;
  const fs::path path = dir.path() / "service.log";
  auto writer = std::make_shared<RotatingWriter>(path, RotationPolicy{.max_bytes = 100});
  const common::Status refused = writer->Write(std::string(101, 'x'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "write length 101 exceeds maximum file size 100");

  const Core core(writer, Level::Debug);
  ::testing::internal::CaptureStderr();
  core.Write(Level::Info, "", std::string(200, 'x'), std::source_location::current());
  const std::string noted = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(noted.find("exceeds maximum file size 100"), std::string::npos) << noted;
  EXPECT_EQ(fs::exists(path) ? ReadFileBytes(path) : "", "");
}

TEST(RotatingWriter, ConcurrentRecordsAreNeitherLostNorInterleavedAcrossRotations) {
  constexpr int kThreads = 8;
  constexpr int kRecordsPerThread = 3000;
  constexpr std::int64_t kMaxBytes = 64 * 1024;
  ScopedTempDir dir;
  // A clock that stands still: every rotation falls in the same millisecond, and no copy may replace
  // another.
  FakeClock clock(kStart);
  auto writer = std::make_shared<RotatingWriter>(
      dir.path() / "service.log", RotationPolicy{.max_bytes = kMaxBytes, .max_backups = 0, .max_age_days = 0},
      clock.AsClock());
  const Core core(writer, Level::Debug);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&core, t] {
      for (int i = 0; i < kRecordsPerThread; ++i) {
        core.Write(Level::Info, "", "thread " + std::to_string(t) + " record " + std::to_string(i),
                   std::source_location::current());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writer->WaitForBackgroundWork();

  std::set<std::string> messages;
  std::size_t lines = 0;
  std::size_t copies = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    const bool compressed = entry.path().extension() == ".gz";
    ASSERT_TRUE(compressed || entry.path().filename() == "service.log") << entry.path();
    copies += compressed ? 1 : 0;
    const std::string content = compressed ? Gunzip(entry.path()) : ReadFileBytes(entry.path());
    EXPECT_LE(static_cast<std::int64_t>(content.size()), kMaxBytes) << entry.path();
    std::istringstream in(content);
    for (std::string line; std::getline(in, line); ++lines) {
      const auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      ASSERT_TRUE(record.is_object()) << entry.path() << ": " << line;
      messages.insert(record["msg"].get<std::string>());
    }
  }
  EXPECT_GT(copies, 10u);
  EXPECT_EQ(lines, static_cast<std::size_t>(kThreads * kRecordsPerThread));
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kRecordsPerThread));
}

}  // namespace
}  // namespace zelto::log
