// The resolver file against the machine's other writers, on a private /etc (a test folder bound over it in
// a mount namespace of the test's own): a file we cannot write, a crash in the middle of a write of ours,
// another program's file renamed in or rewritten in place while we write (also on a file system without
// renameat2's flags), a record left by the older layout or one that cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <thread>

#include "client/service/common/paths.h"
#include "client/service/core/platform/linux/dns_backend.h"
#include "client/service/core/platform/linux/resolver_record.h"
#include "client/service/log/testing/log_capture.h"
#include "tests/support/test_support.h"

namespace zelto::platform::linux_backend {
namespace {

using testing::ReadFileBytes;
using testing::WriteFileBytes;

constexpr const char* kOriginal = "# the network's resolver\nnameserver 192.0.2.53\noptions edns0\n";
constexpr const char* kOurs = "nameserver 198.18.0.2\n";
constexpr const char* kNewer = "# written by the network manager\nnameserver 192.0.2.99\n";
constexpr const char* kNewest = "# written by the network manager again\nnameserver 192.0.2.100\n";
constexpr const char* kEdited = "# edited by the administrator\nnameserver 192.0.2.77\n";
// The original less its last line, as a network manager writes it when an option goes.
constexpr const char* kOriginalWithoutItsLastLine = "# the network's resolver\nnameserver 192.0.2.53\n";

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

#if defined(__x86_64__)
#define ZELTO_TEST_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define ZELTO_TEST_AUDIT_ARCH AUDIT_ARCH_AARCH64
#endif

// From here on this thread (and the threads it starts) meets /etc as a file system without renameat2's
// flags (NFS is one): a rename with RENAME_NOREPLACE or RENAME_EXCHANGE fails with EINVAL.
bool WithoutRenameFlags() {
#ifdef ZELTO_TEST_AUDIT_ARCH
  constexpr auto kFlagsLowWord = offsetof(seccomp_data, args[4]);  // the flags fit in its low 32 bits
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ZELTO_TEST_AUDIT_ARCH, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFlagsLowWord),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return false;
  // The filter holds: a flagged rename of a missing file is refused before the file is looked for.
  return ::renameat2(AT_FDCWD, "/nonexistent", AT_FDCWD, "/nonexistent2", RENAME_NOREPLACE) != 0 &&
         errno == EINVAL;
#else
  return false;
#endif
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
// act on: the administrator's edit made afterwards survives the next start, also one that only drops a line
// of the original or empties the file (both could pass for a write of ours cut short).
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
  struct Edit {
    const char* name;
    std::string bytes;
  };
  const Edit edits[] = {
      {"a file of their own", kEdited},
      {"the original's last line dropped", kOriginalWithoutItsLastLine},
      {"emptied", ""},
  };
  for (const Protection& protection : protections) {
    for (const Edit& edit : edits) {
      WriteFileBytes(etc_ / "resolv.conf", kOriginal);
      InOwnEtc([&] {
        SCOPED_TRACE(std::string(protection.name) + ", edit: " + edit.name);  // traces are per thread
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
        WriteFileBytes("/etc/resolv.conf", edit.bytes);
        ASSERT_TRUE(RestoreKeptResolvConf().ok());
        EXPECT_EQ(ResolverState(), edit.bytes);
        EXPECT_TRUE(NothingKept());
      });
    }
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
       [] { WriteFileBytes("/etc/resolv.conf", kOriginalWithoutItsLastLine); }, kOriginalWithoutItsLastLine},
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

// Another program writes its file while ours goes: renamed in after our check of the file and before our
// truncate, or rewritten in place (truncated and written on its inode) the moment the record of our write is
// saved. Its bytes are never truncated away. At the start and at a take-back its file becomes the original
// (ours goes over it, and it comes back at the stop); at the stop it is left in place.
TEST_F(ResolvConfTest, AFileWrittenByAnotherProgramDuringOurWriteSurvives) {
  enum class When { kStart, kTakeBack, kStop };
  struct Writer {
    const char* name;
    std::function<void()> ResolverWriteFaults::*moment;
    std::function<void()> write;
  };
  const Writer writers[] = {
      {"renamed in before our truncate", &ResolverWriteFaults::between_check_and_change,
       [] { RenameIn(kNewer); }},
      {"rewritten in place as our record is saved", &ResolverWriteFaults::once_recorded,
       [] { WriteFileBytes("/etc/resolv.conf", kNewer); }},
  };
  const std::pair<const char*, When> whens[] = {
      {"start", When::kStart}, {"take-back", When::kTakeBack}, {"stop", When::kStop}};
  for (const Writer& writer : writers) {
    for (const auto& [when_name, when] : whens) {
      WriteFileBytes(etc_ / "resolv.conf", kOriginal);
      InOwnEtc([&, when_name = when_name, when = when] {
        SCOPED_TRACE(std::string(writer.name) + " at " + when_name);  // traces are per thread
        std::atomic<bool> armed = when == When::kStart;
        ResolverWriteFaults faults;
        faults.*writer.moment = [&] {
          if (armed.exchange(false)) writer.write();
        };
        auto backend = MakeResolvConfBackend(faults);
        ASSERT_TRUE(KeepResolvConfOriginal().ok());
        ASSERT_TRUE(backend->SetServers(7, Family::IPv4, {"198.18.0.2"}).ok());
        EXPECT_EQ(ResolverState(), kOurs);
        if (when == When::kTakeBack) {
          auto guard = backend->Guard(7);
          ASSERT_NE(guard, nullptr);
          armed = true;
          WriteFileBytes("/etc/resolv.conf", kEdited);  // taken back, and kNewer written meanwhile
          EXPECT_TRUE(AwaitResolverState(kOurs)) << ResolverState();
          EXPECT_FALSE(armed);
        }
        if (when == When::kStop) armed = true;
        ASSERT_TRUE(backend->Revert(7).ok());
        EXPECT_FALSE(armed);
        EXPECT_EQ(ResolverState(), kNewer);
        EXPECT_TRUE(NothingKept());
      });
    }
  }
}

// Where /etc is a file system without renameat2's flags, the fallbacks keep another program's file as the
// flagged renames do, renamed in before our change or as a fallback renames an entry in (ours at the start,
// their earlier file put back at the stop): at the start it becomes the original (ours goes over it, and it
// comes back at the stop); at the stop it is left in place, never deleted or replaced.
TEST_F(ResolvConfTest, WithoutRenameFlagsAFileRenamedInBeforeOrDuringOurChangeSurvives) {
  const std::string link_text = "../run/resolvconf/resolv.conf";
  struct Case {
    const char* name;
    std::optional<std::string> original_link;  // none: no original file
    bool at_stop;                              // else at the start
    // Renamed in by other programs: before our change, and as the fallback renames an entry in.
    std::optional<std::string> before_change;
    std::optional<std::string> at_fallback;
  };
  const Case cases[] = {
      {"no original, renamed in at the start", std::nullopt, false, kNewer, std::nullopt},
      {"no original, renamed in at the stop", std::nullopt, true, kNewer, std::nullopt},
      {"a link, renamed in at the start", link_text, false, kNewer, std::nullopt},
      {"a link, renamed in at the stop", link_text, true, kNewer, std::nullopt},
      {"no original, renamed in as ours is renamed in at the start", std::nullopt, false, std::nullopt,
       kNewest},
      {"no original, renamed in as theirs is put back at the stop", std::nullopt, true, kNewer, kNewest},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(etc_ / "resolv.conf");
    if (c.original_link) std::filesystem::create_symlink(*c.original_link, etc_ / "resolv.conf");
    InOwnEtc([&] {
      SCOPED_TRACE(c.name);  // traces are per thread
      ASSERT_TRUE(WithoutRenameFlags());
      // Each one writes once, at the start or at the stop.
      std::atomic<bool> before_armed = false;
      std::atomic<bool> fallback_armed = false;
      const auto arm = [&](bool now) {
        before_armed = now && c.before_change.has_value();
        fallback_armed = now && c.at_fallback.has_value();
      };
      ResolverWriteFaults faults;
      faults.between_check_and_change = [&] {
        if (before_armed.exchange(false)) RenameIn(*c.before_change);
      };
      faults.before_unflagged_rename_in = [&] {
        if (fallback_armed.exchange(false)) RenameIn(*c.at_fallback);
      };
      auto backend = MakeResolvConfBackend(faults);
      ASSERT_TRUE(KeepResolvConfOriginal().ok());
      arm(!c.at_stop);
      ASSERT_TRUE(backend->SetServers(7, Family::IPv4, {"198.18.0.2"}).ok());
      EXPECT_FALSE(before_armed || fallback_armed);
      EXPECT_EQ(ResolverState(), kOurs);
      arm(c.at_stop);
      ASSERT_TRUE(backend->Revert(7).ok());
      EXPECT_FALSE(before_armed || fallback_armed);
      EXPECT_EQ(ResolverState(), c.at_fallback.value_or(kNewer));
      EXPECT_TRUE(NothingKept());
      // Nothing of ours or theirs is left beside it.
      EXPECT_EQ(
          std::distance(std::filesystem::directory_iterator("/etc"), std::filesystem::directory_iterator{}),
          1);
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
  WriteFileBytes(etc_ / "resolv.conf", kOriginalWithoutItsLastLine);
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

// A record that cannot be read is kept aside, byte for byte, beside those kept before it (the first may hold
// the user's original), and the file in place is taken as the original: the connect goes through and the stop
// puts that file back. Past the bound on those kept, it is removed, with a warning that says so.
TEST_F(ResolvConfTest, AnUnreadableRecordIsKeptAsideAndConnectsWork) {
  const std::string header = "zelto resolv.conf record 1\n";
  struct Case {
    const char* name;
    std::string record;
  };
  const Case cases[] = {
      {"a later version", "zelto resolv.conf record 2\noriginal-file 23\nnameserver 192.0.2.53\n\n"},
      {"length 2^64-1", header + "original-file 18446744073709551615\nx 1\nA\n"},
      {"length past 2^64", header + "original-file 18446744073709551616\n\n"},
      {"empty length", header + "original-file \n\n"},
      {"field cut short", header + "original-file 40\nnameserver"},
      {"empty file", ""},
      {"header only", header},
      {"garbage",
       "\x7f"
       "ELF\x02\x01\x01 not a record\n"},
      {"past the bound: a later version again",
       "zelto resolv.conf record 2\noriginal-file 23\nnameserver 192.0.2.54\n\n"},
  };
  static_assert(std::size(cases) == kUnreadableRecordsKept + 1);
  log::testing::LogCapture log;
  for (int index = 0; index < static_cast<int>(std::size(cases)); ++index) {
    const Case& c = cases[index];
    std::filesystem::create_directories(ResolverRecordPath().parent_path());
    WriteFileBytes(ResolverRecordPath(), c.record);
    InOwnEtc([&] {
      SCOPED_TRACE(c.name);  // on the thread that checks
      ASSERT_TRUE(KeepResolvConfOriginal().ok());
      // Each one kept so far is still there, byte for byte.
      for (int kept = 0; kept <= index && kept < kUnreadableRecordsKept; ++kept) {
        ASSERT_TRUE(std::filesystem::exists(UnreadableRecordPath(kept + 1))) << kept + 1;
        EXPECT_EQ(ReadFileBytes(UnreadableRecordPath(kept + 1)), cases[kept].record);
      }
      auto backend = MakeResolvConfBackend();
      ASSERT_TRUE(backend->SetServers(7, Family::IPv4, {"198.18.0.2"}).ok());
      EXPECT_EQ(ResolverState(), kOurs);
      ASSERT_TRUE(backend->Revert(7).ok());
      EXPECT_EQ(ResolverState(), kOriginal);
      EXPECT_TRUE(NothingKept());
    });
  }
  const auto removed = log.MessagesStartingWith("[windows-dns] resolv.conf record");
  ASSERT_EQ(removed.size(), std::size(cases));
  EXPECT_NE(removed.back().find("removed, as " + std::to_string(kUnreadableRecordsKept) +
                                " unreadable records are kept aside already"),
            std::string::npos)
      << removed.back();
}

}  // namespace
}  // namespace zelto::platform::linux_backend
