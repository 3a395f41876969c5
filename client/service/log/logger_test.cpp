// The process-wide logger. Set-up runs once per process, so each test expects a fresh process (ctest
// runs every test on its own).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "client/service/common/build_info.h"
#include "client/service/log/log.h"
#include "tests/support/test_support.h"

namespace zelto::log {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using zelto::testing::ReadFileBytes;
using zelto::testing::ScopedEnv;
using zelto::testing::ScopedTempDir;
using zelto::testing::WriteFileBytes;

// Counts how often the logger turns it into text.
struct Costly {
  int* formatted;
};
std::string ToGoString(const Costly& value) {
  ++*value.formatted;
  return "costly";
}

unsigned Mode(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::vector<json> ParseLines(const std::string& text) {
  std::vector<json> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    records.push_back(json::parse(line, nullptr, /*allow_exceptions=*/false));
    EXPECT_TRUE(records.back().is_object()) << line;
  }
  return records;
}

std::vector<json> ReadRecords(const fs::path& path) {
  return ParseLines(ReadFileBytes(path));
}

// A small file system of its own at `at`, seen only by this thread (and those it starts later): a mount
// namespace of its own keeps it from the machine.
class SmallFileSystem {
 public:
  explicit SmallFileSystem(fs::path at) : at_(std::move(at)) {
    fs::create_directories(at_);
    if (::unshare(CLONE_NEWNS) != 0) throw std::system_error(errno, std::generic_category(), "unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      throw std::system_error(errno, std::generic_category(), "private /");
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64k") != 0)
      throw std::system_error(errno, std::generic_category(), "mount tmpfs");
  }
  ~SmallFileSystem() { ::umount2(at_.c_str(), MNT_DETACH); }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  // Takes every free block with a file of its own; the files already there keep the room left at their end.
  void Fill() const {
    const int fd = ::open((at_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    for (int i = 0; i < 1000 && ::write(fd, block.data(), block.size()) > 0; ++i) {
    }
    const int full = ::write(fd, block.data(), block.size()) < 0 ? errno : 0;
    ::close(fd);
    ASSERT_EQ(full, ENOSPC);
  }

 private:
  fs::path at_;
};

// Every log file of the test lives in a folder of its own, the fixed one included.
class LoggerTest : public ::testing::Test {
 protected:
  fs::path FixedLogPath() const { return data_.path() / "zelto" / "logs" / "service.log"; }
  fs::path OtherLogPath(std::string_view name) const { return data_.path() / "other" / name / "service.log"; }

  ScopedTempDir data_;
  ScopedEnv program_data_{"ProgramData", data_.path().string()};
};

TEST_F(LoggerTest, StartUpCreatesTheFolderAndFileWithFixedModesAndANotice) {
  const mode_t old_umask = ::umask(077);  // the modes must not depend on the umask
  Initialize();
  ::umask(old_umask);

  EXPECT_EQ(Mode(FixedLogPath().parent_path()), 0755u);
  EXPECT_EQ(Mode(FixedLogPath()), 0644u);
  const auto records = ReadRecords(FixedLogPath());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "info");
  EXPECT_EQ(records[0]["msg"], "Log system started: " + FixedLogPath().string());
}

TEST_F(LoggerTest, SetAppendsToAnExistingFileAndNarrowsAWideFolder) {
  const fs::path path = OtherLogPath("existing");
  fs::create_directories(path.parent_path());
  fs::permissions(path.parent_path(), fs::perms::all);
  WriteFileBytes(path, "{\"msg\":\"from the last run\"}\n");
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);

  Set(path.string(), "DEBUG");

  EXPECT_EQ(Mode(path.parent_path()), 0755u);
  EXPECT_EQ(Mode(path), 0644u);
  const auto records = ReadRecords(path);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "from the last run");
  EXPECT_EQ(records[1]["msg"], "Log system started: " + path.string());
}

TEST_F(LoggerTest, APlantedLinkIsNotFollowedAndStandardOutputTakesOver) {
  const fs::path target = data_.path() / "target";
  WriteFileBytes(target, "secret\n");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(FixedLogPath().parent_path());
  fs::create_symlink(target, FixedLogPath());

  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  Initialize();
  Info("after the fall-back");
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(ReadFileBytes(target), "secret\n");
  EXPECT_EQ(Mode(target), 0600u);
  EXPECT_TRUE(err.starts_with("Log system initialization failed: failed to open log file: ")) << err;
  EXPECT_TRUE(err.ends_with(", falling back to stdout\n")) << err;
  const auto records = ParseLines(out);
  ASSERT_EQ(records.size(), 1u) << out;
  EXPECT_EQ(records[0]["msg"], "after the fall-back");
  EXPECT_EQ(GetSettings().path, FixedLogPath().string());
}

// Neither the record that meets the full folder part-way (only its start fits in the file's last block)
// nor one that finds no room at all is lost: each reaches standard error whole, after the note.
TEST_F(LoggerTest, ARecordTheFullLogFolderCannotTakeReachesStandardErrorWhole) {
  const fs::path path = data_.path() / "small" / "service.log";
  const SmallFileSystem small(path.parent_path());
  Set(path.string(), "INFO");
  small.Fill();
  const std::string warning =
      "[windows-dns] a newer /etc/resolv.conf seen while connected could not be saved: putting back the "
      "older original at the end";
  for (const std::string& message : {std::string(3 * 4096, 'x'), warning}) {
    ::testing::internal::CaptureStderr();
    Warn("%s", message);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string note = "log write error: write " + path.string() + ": No space left on device\n";
    ASSERT_TRUE(err.starts_with(note)) << err;
    const auto records = ParseLines(err.substr(note.size()));
    ASSERT_EQ(records.size(), 1u) << err;
    EXPECT_EQ(records[0]["level"], "warn");
    EXPECT_EQ(records[0]["msg"], message);
  }
  // The long record's start did go to the file, as the case says.
  EXPECT_NE(ReadFileBytes(path).find(R"("msg":"xxxx)"), std::string::npos);
}

TEST_F(LoggerTest, SetLogLevelAcceptsTheFiveNamesInAnyCaseAndElseInfo) {
  const struct {
    const char* text;
    const char* level;
  } cases[] = {{"warn", "WARN"},    {"Warn", "WARN"},    {"WARN", "WARN"},   {"trace", "TRACE"},
               {"Debug", "DEBUG"},  {"error", "ERROR"},  {"ERROR", "ERROR"}, {"info", "INFO"},
               {"warning", "INFO"}, {"verbose", "INFO"}, {"", "INFO"},       {" warn", "INFO"}};
  for (const auto& c : cases) {
    SetLogLevel(c.text);
    EXPECT_EQ(GetSettings().level, c.level) << "\"" << c.text << "\"";
  }
}

TEST_F(LoggerTest, LevelFunctionsWriteOnlyAtOrAboveTheCurrentLevel) {
  const struct {
    const char* level;
    std::vector<std::string> written;  // "level:msg"
  } cases[] = {
      {"TRACE", {"debug:trace", "debug:debug", "info:info", "warn:warn", "error:error"}},
      {"DEBUG", {"debug:debug", "info:info", "warn:warn", "error:error"}},
      {"WARN", {"warn:warn", "error:error"}},
      {"ERROR", {"error:error"}},
  };
  for (const auto& c : cases) {
    const fs::path path = OtherLogPath(c.level);
    Set(path.string(), "TRACE");  // the core passes everything; only the current level filters
    SetLogLevel(c.level);
    Trace("trace");
    Debug("debug");
    Info("info");
    Warn("warn");
    Error("error");
    std::vector<std::string> written;
    for (const auto& record : ReadRecords(path)) {
      const std::string msg = record["msg"];
      if (!msg.starts_with("Log system started"))
        written.push_back(record["level"].get<std::string>() + ":" + msg);
    }
    EXPECT_EQ(written, c.written) << c.level;
  }
}

TEST_F(LoggerTest, ASuppressedCallFormatsNothing) {
  Set(OtherLogPath("suppressed").string(), "ERROR");
  int formatted = 0;
  Info("%v", Costly{&formatted});
  EXPECT_EQ(formatted, 0);
  Error("%v", Costly{&formatted});
  EXPECT_EQ(formatted, 1);
}

TEST_F(LoggerTest, MessagesKeepALonePercentAndNameTheCallingLine) {
  const fs::path path = OtherLogPath("messages");
  Set(path.string(), "DEBUG");
  Info("100%");
  Info("%");
  Info("%d%% of %s", 5, "x");
  const unsigned line = __LINE__ + 1;
  Warn("here");

  const auto records = ReadRecords(path);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1]["msg"], "100%");
  EXPECT_EQ(records[2]["msg"], "%");
  EXPECT_EQ(records[3]["msg"], "5% of x");
  EXPECT_EQ(records[4]["caller"], "logger_test.cpp:" + std::to_string(line));
}

TEST_F(LoggerTest, StackLoggerKeepsItsOwnMinimumAndTheOutputItWasMadeOn) {
  EXPECT_EQ(GetStackLoggerWithLevel(3), nullptr);  // before set-up

  const fs::path first = OtherLogPath("first");
  Set(first.string(), "ERROR");  // neither the current level nor the core's minimum may matter
  const auto stack = GetStackLoggerWithLevel(3);
  ASSERT_NE(stack, nullptr);
  for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
    stack->Write(level, "level " + std::to_string(static_cast<int>(level)));
  }
  const fs::path second = OtherLogPath("second");
  Set(second.string(), "DEBUG");
  const unsigned line = __LINE__ + 1;
  stack->Write(Level::Warn, "after Set");

  std::vector<std::string> written;
  for (const auto& record : ReadRecords(first)) {
    EXPECT_EQ(record["logger"], "stack");
    written.push_back(record["level"].get<std::string>() + ":" + record["msg"].get<std::string>());
  }
  EXPECT_EQ(written, (std::vector<std::string>{"warn:level 3", "error:level 4", "warn:after Set"}));
  EXPECT_EQ(ReadRecords(first).back()["caller"], "logger_test.cpp:" + std::to_string(line));
  for (const auto& record : ReadRecords(second)) EXPECT_FALSE(record.contains("logger"));
}

TEST_F(LoggerTest, SettingsAfterStartUp) {
  Initialize();
  const LogSettings settings = GetSettings();
  const bool dev = common::IsDevelopmentBuild();
  EXPECT_EQ(settings.level, dev ? "TRACE" : "DEBUG");
  EXPECT_EQ(settings.path, FixedLogPath().string());
  EXPECT_EQ(settings.mode, dev ? "dev" : "production");
  EXPECT_EQ(settings.max_size, 100);
  EXPECT_EQ(settings.max_backups, 7);
  EXPECT_EQ(settings.max_age, 30);
  EXPECT_TRUE(settings.compress);
}

}  // namespace
}  // namespace zelto::log
