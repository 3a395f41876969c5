// /etc/resolv.conf as it is on disk: a file, a symbolic link or nothing. A change is made only to the file
// that was looked at: one that another program put in place since is never written over.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>

#include "client/service/common/error.h"

namespace zelto::platform::linux_backend {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// What /etc/resolv.conf is at one moment.
struct ResolverFile {
  enum class Kind { kAbsent, kFile, kLink };
  Kind kind = Kind::kAbsent;
  std::string bytes;  // a file's content or a link's target text
  bool operator==(const ResolverFile&) const = default;
};

// The file as looked at: its content and which inode it was (a plain file is held open, so the inode
// cannot be reused by another file meanwhile).
class SeenResolverFile {
 public:
  SeenResolverFile() = default;
  SeenResolverFile(SeenResolverFile&& other) noexcept;
  SeenResolverFile& operator=(SeenResolverFile&& other) noexcept;
  ~SeenResolverFile();

  const ResolverFile& content() const { return content_; }
  // Whether `info` (an lstat) is the entry seen; never for a file seen absent.
  bool Is(const struct stat& info) const;

 private:
  friend common::Result<SeenResolverFile> LookAtResolverFile();
  ResolverFile content_;
  int fd_ = -1;  // a plain file's, opened read-only
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

common::Result<SeenResolverFile> LookAtResolverFile();

// A test's fault points inside a write.
struct ResolverWriteFaults {
  std::function<void()> once_recorded;  // the write under way just recorded, the file not looked at again
  std::function<void()> between_check_and_change;  // the file checked for the one seen, nothing changed yet
  std::function<void()> between_truncate_and_write;
  // A file system without renameat2's flags refused the flagged rename; the entry is not renamed in yet.
  std::function<void()> before_unflagged_rename_in;
};

// How a crash repair learns of a write under way: `mark` runs once the write can go ahead and before
// anything changes (a failure it answers stops the write); `drop` runs when a write fails before any change.
struct WriteUnderWay {
  std::function<common::Status()> mark;
  std::function<void()> drop;
};

enum class Placed {
  kDone,
  kReplacedMeanwhile,  // another program put its own file in place first: that one is left as it is
};

// Puts `wanted` in place of `seen`, exactly (a link as that link, never through the file it points to),
// as long as /etc/resolv.conf still is the file seen. A plain file seen and a file wanted: rewritten in
// place (a bind mount refuses a rename over it) through a descriptor checked for the inode and bytes seen,
// once more after the write under way is recorded, truncated by that descriptor. Otherwise by one rename that
// swaps the seen entry out, and back when it was not the one seen.
common::Result<Placed> PutInPlaceOf(const SeenResolverFile& seen, const ResolverFile& wanted,
                                    const WriteUnderWay& under_way, const ResolverWriteFaults& faults = {});

}  // namespace zelto::platform::linux_backend
