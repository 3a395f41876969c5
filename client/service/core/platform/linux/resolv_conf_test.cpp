// The resolver file against the machine's other writers, on a private /etc (a test folder bound over it in
// a mount namespace of the test's own): a file we cannot write, a crash in the middle of a write of ours,
// another program's file renamed in while we write, a record left by the older layout or one that cannot be
// read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>

#include "client/service/common/paths.h"
#include "client/service/core/platform/linux/dns_backend.h"
#include "client/service/core/platform/linux/resolver_record.h"
#include "tests/support/test_support.h"

namespace zelto::platform::linux_backend {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

constexpr const char* kOriginal = "# the network's resolver\nnameserver 192.0.2.53\noptions edns0\n";
constexpr const char* kOurs = "nameserver 198.18.0.2\n";
constexpr const char* kNewer = "# written by the network manager\nnameserver 192.0.2.99\n";
constexpr const char* kEdited = "# edited by the administrator\nnameserver 192.0.2.77\n";
// The original less its last line, as a network manager writes it when an option goes.
constexpr const char* kOriginalLessOptions = "# the network's resolver\nnameserver 192.0.2.53\n";

struct Crash {};

std::string ResolverState() {
  return testing::EntryState("/etc/resolv.conf");
}

// Another program's way of writing: a new file renamed over the old one.
void RenameIn(const std::string& bytes) {
  WriteFileBytes("/etc/resolv.conf.their-new", bytes);
  std::filesystem::rename("/etc/resolv.conf.their-new", "/etc/resolv.conf");
}

bool AwaitResolverState(const std::string& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ResolverState() != wanted) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Sets or clears the immutable flag (chattr +i); false where the file system keeps none.
bool SetImmutable(const std::filesystem::path& file, bool immutable) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

class ResolvConfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(etc_);
    WriteFileBytes(etc_ / "resolv.conf", kOriginal);
    ASSERT_TRUE(common::Init((folder_.path() / "data").string()).ok());
  }

  // Runs `body` on a thread whose /etc is the test's folder (the threads it starts share that view).
  void InOwnEtc(const std::function<void()>& body) {
    std::exception_ptr failure;
    std::thread([&] {
      try {
        if (::unshare(CLONE_NEWNS) != 0) throw std::runtime_error("unshare mount namespace");
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
          throw std::runtime_error("private /");
        if (::mount(etc_.c_str(), "/etc", nullptr, MS_BIND, nullptr) != 0)
          throw std::runtime_error("bind /etc");
        body();
      } catch (...) {
        failure = std::current_exception();
      }
    }).join();
    if (failure) std::rethrow_exception(failure);
  }

  static bool NothingKept() { return !std::filesystem::exists(ResolverRecordPath()); }

  testing::ScopedTempDir folder_;
  const std::filesystem::path etc_ = folder_.path() / "etc";
};

// A resolver file that refuses our write is left as it is, with nothing recorded that a later start could
// act on: the administrator's edit made afterwards survives the next start.
TEST_F(ResolvConfTest, AnUnwritableFileIsLeftAndALaterEditSurvivesTheNextStart) {
  struct Protection {
    const char* name;
    std::function<bool()> apply;
    std::function<void()> lift;
  };
  const Protection protections[] = {
      {"immutable (chattr +i)", [] { return SetImmutable("/etc/resolv.conf", true); },
       [] { SetImmutable("/etc/resolv.conf", false); }},
      {"read-only bind mount over the file",
       [] {
         return ::mount("/etc/resolv.conf", "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0 &&
                ::mount(nullptr, "/etc/resolv.conf", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
       },
       [] { ::umount2("/etc/resolv.conf", MNT_DETACH); }},
      {"read-only /etc",
       [] { return ::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0; },
       [] { ::mount(nullptr, "/etc", nullptr, MS_REMOUNT | MS_BIND, nullptr); }},
  };
  for (const Protection& protection : protections) {
    SCOPED_TRACE(protection.name);
    WriteFileBytes(etc_ / "resolv.conf", kOriginal);
    InOwnEtc([&] {
      ASSERT_TRUE(protection.apply());
      struct Lifted {
        const std::function<void()>& lift;
        ~Lifted() { lift(); }
      } lifted{protection.lift};
      ASSERT_TRUE(KeepResolvConfOriginal().ok());
      const auto set = MakeResolvConfBackend()->SetServers(7, Family::IPv4, {"198.18.0.2"});
      EXPECT_FALSE(set.ok());
      EXPECT_EQ(ResolverState(), kOriginal);
      protection.lift();  // the service was killed; the administrator lifts the protection and edits
      WriteFileBytes("/etc/resolv.conf", kEdited);
      ASSERT_TRUE(RestoreKeptResolvConf().ok());
      EXPECT_EQ(ResolverState(), kEdited);
      EXPECT_TRUE(NothingKept());
    });
  }
}

// A crash in the middle of a write of ours leaves the record of it; the next start repairs only a file
// that still holds (part of) that write. A newer file another program wrote before the start stays.
TEST_F(ResolvConfTest, TheRepairAfterACrashInOurWriteKeepsANewerFile) {
  struct Case {
    const char* name;
    bool after_truncate;                  // else between our check and our truncate
    std::function<void()> other_program;  // writes before the next start, when given
    std::string after_repair;
  };
  const Case cases[] = {
      {"crash after the truncate", true, {}, kOriginal},
      {"crash before the truncate", false, {}, kOriginal},
      {"crash after the truncate, newer written in place", true,
       [] { WriteFileBytes("/etc/resolv.conf", kNewer); }, kNewer},
      {"crash after the truncate, newer renamed in", true, [] { RenameIn(kNewer); }, kNewer},
      {"crash before the truncate, newer written in place", false,
       [] { WriteFileBytes("/etc/resolv.conf", kNewer); }, kNewer},
      {"crash before the truncate, newer renamed in", false, [] { RenameIn(kNewer); }, kNewer},
      {"crash after the truncate, newer is a prefix of the original", true,
       [] { WriteFileBytes("/etc/resolv.conf", kOriginalLessOptions); }, kOriginalLessOptions},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(etc_ / "resolv.conf", kOriginal);
    InOwnEtc([&] {
      ASSERT_TRUE(MakeResolvConfBackend()->SetServers(7, Family::IPv4, {"198.18.0.2"}).ok());
      ResolverWriteFaults crash;
      (c.after_truncate ? crash.between_truncate_and_write : crash.between_check_and_change) = [] {
        throw Crash{};
      };
      EXPECT_THROW((void)MakeResolvConfBackend(crash)->SetServers(7, Family::IPv6, {"fd18::2"}), Crash);
      if (c.other_program) c.other_program();
      ASSERT_TRUE(RestoreKeptResolvConf().ok());
      EXPECT_EQ(ResolverState(), c.after_repair);
      EXPECT_TRUE(NothingKept());
    });
  }
}

// Another program renames its file in after our check of the file and before our truncate: its file is
// never truncated. At the start and at a take-back it becomes the original (ours goes over it, and it comes
// back at the stop); at the stop it is left in place.
TEST_F(ResolvConfTest, AFileRenamedInBeforeOurTruncateSurvives) {
  enum class When { kStart, kTakeBack, kStop };
  struct Case {
    const char* name;
    When when;
  };
  for (const Case& c :
       {Case{"start", When::kStart}, Case{"take-back", When::kTakeBack}, Case{"stop", When::kStop}}) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(etc_ / "resolv.conf", kOriginal);
    InOwnEtc([&] {
      std::atomic<bool> armed = c.when == When::kStart;
      ResolverWriteFaults faults;
      faults.between_check_and_change = [&] {
        if (armed.exchange(false)) RenameIn(kNewer);
      };
      auto backend = MakeResolvConfBackend(faults);
      ASSERT_TRUE(KeepResolvConfOriginal().ok());
      ASSERT_TRUE(backend->SetServers(7, Family::IPv4, {"198.18.0.2"}).ok());
      EXPECT_EQ(ResolverState(), kOurs);
      if (c.when == When::kTakeBack) {
        auto guard = backend->Guard(7);
        ASSERT_NE(guard, nullptr);
        armed = true;
        WriteFileBytes("/etc/resolv.conf", kEdited);  // taken back, and kNewer renamed in meanwhile
        EXPECT_TRUE(AwaitResolverState(kOurs)) << ResolverState();
        EXPECT_FALSE(armed);
      }
      if (c.when == When::kStop) armed = true;
      ASSERT_TRUE(backend->Revert(7).ok());
      EXPECT_FALSE(armed);
      EXPECT_EQ(ResolverState(), kNewer);
      EXPECT_TRUE(NothingKept());
    });
  }
}

// A record of the older layout (one file per part) left at an upgrade is still put back; where a crash
// left two originals, the newer one is put back.
TEST_F(ResolvConfTest, ARecordOfTheOlderLayoutIsRestoredNewestOriginalFirst) {
  const std::string link_text = "../run/resolvconf/resolv.conf";
  struct Original {
    const char* file_name;
    std::string content;
    std::string restored;  // as ResolverState shows it
  };
  const Original originals[] = {
      {"resolv.conf.original", kOriginal, kOriginal},
      {"resolv.conf.link", link_text, "-> " + link_text},
      {"resolv.conf.absent", "", "(none)"},
  };
  const auto network = folder_.path() / "data" / "network";
  for (const Original& older : originals) {
    for (const Original& newer : originals) {
      if (&older == &newer) continue;
      SCOPED_TRACE(std::string(older.file_name) + " then " + newer.file_name);
      std::filesystem::create_directories(network);
      WriteFileBytes(etc_ / "resolv.conf", kOurs);
      WriteFileBytes(network / "resolv.conf.ours", kOurs);
      WriteFileBytes(network / older.file_name, older.content);
      WriteFileBytes(network / newer.file_name, newer.content);
      const timespec earlier[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (network / older.file_name).c_str(), earlier, AT_SYMLINK_NOFOLLOW), 0);
      InOwnEtc([&] {
        auto restored = RestoreKeptResolvConf();
        ASSERT_TRUE(restored.ok());
        EXPECT_TRUE(*restored);
        EXPECT_EQ(ResolverState(), newer.restored);
      });
      EXPECT_TRUE(std::filesystem::is_empty(network));
      std::filesystem::remove(etc_ / "resolv.conf");
    }
  }
}

// A record of the older layout did not say what its write under way was writing: a file that is part of the
// original is a restore of it cut short, and is finished.
TEST_F(ResolvConfTest, ARestoreCutShortUnderTheOlderLayoutIsFinished) {
  const auto network = ResolverRecordPath().parent_path();
  std::filesystem::create_directories(network);
  WriteFileBytes(network / "resolv.conf.original", kOriginal);
  WriteFileBytes(network / "resolv.conf.ours", kOurs);
  WriteFileBytes(network / "resolv.conf.writing", "");
  WriteFileBytes(etc_ / "resolv.conf", kOriginalLessOptions);
  InOwnEtc([&] {
    ASSERT_TRUE(LoadResolverRecord().ok());  // moved into the record: a crash could come next
    ASSERT_TRUE(RestoreKeptResolvConf().ok());
    EXPECT_EQ(ResolverState(), kOriginal);
    EXPECT_TRUE(NothingKept());
  });
}

// Another program's file replaces ours between the writes of the two families at a connect: ours goes back
// over it with the servers of both.
TEST_F(ResolvConfTest, AFileReplacedBetweenTheTwoFamiliesGetsTheServersOfBoth) {
  InOwnEtc([&] {
    auto backend = MakeResolvConfBackend();
    ASSERT_TRUE(KeepResolvConfOriginal().ok());
    ASSERT_TRUE(backend->SetServers(7, Family::IPv4, {"198.18.0.2"}).ok());
    RenameIn(kNewer);
    ASSERT_TRUE(backend->SetServers(7, Family::IPv6, {"fd18::2"}).ok());
    EXPECT_EQ(ResolverState(), "nameserver 198.18.0.2\nnameserver fd18::2\n");
    ASSERT_TRUE(backend->Revert(7).ok());
    EXPECT_EQ(ResolverState(), kNewer);
  });
}

// A record that cannot be read is kept aside, byte for byte, and the file in place is taken as the original:
// the connect goes through and the stop puts that file back.
TEST_F(ResolvConfTest, AnUnreadableRecordIsKeptAsideAndConnectsWork) {
  const std::string header = "zelto resolv.conf record 1\n";
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"length 2^64-1", header + "original-file 18446744073709551615\nx 1\nA\n"},
      {"length past 2^64", header + "original-file 18446744073709551616\n\n"},
      {"empty length", header + "original-file \n\n"},
      {"field cut short", header + "original-file 40\nnameserver"},
      {"empty file", ""},
      {"header only", header},
      {"garbage",
       "\x7f"
       "ELF\x02\x01\x01 not a record\n"},
      {"a later version", "zelto resolv.conf record 2\noriginal-file 23\nnameserver 192.0.2.53\n\n"},
  };
  for (const Case& c : cases) {
    std::filesystem::create_directories(ResolverRecordPath().parent_path());
    WriteFileBytes(ResolverRecordPath(), c.record);
    InOwnEtc([&] {
      SCOPED_TRACE(c.name);  // on the thread that checks
      ASSERT_TRUE(KeepResolvConfOriginal().ok());
      ASSERT_TRUE(std::filesystem::exists(UnreadableRecordPath()));
      EXPECT_EQ(ReadFileBytes(UnreadableRecordPath()), c.record);
      auto backend = MakeResolvConfBackend();
      ASSERT_TRUE(backend->SetServers(7, Family::IPv4, {"198.18.0.2"}).ok());
      EXPECT_EQ(ResolverState(), kOurs);
      ASSERT_TRUE(backend->Revert(7).ok());
      EXPECT_EQ(ResolverState(), kOriginal);
      EXPECT_TRUE(NothingKept());
    });
    std::filesystem::remove(UnreadableRecordPath());
    ForgetResolverRecord();
  }
}

}  // namespace
}  // namespace zelto::platform::linux_backend
