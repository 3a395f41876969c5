#include "client/service/core/geoip/geoip_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "client/service/common/atomic_file.h"
#include "client/service/common/endpoint_settings.h"
#include "client/service/common/format.h"
#include "client/service/common/http/http_client.h"
#include "client/service/core/geoip/database.h"
#include "client/service/core/geoip/gunzip.h"
#include "client/service/log/log.h"

#ifndef ZELTO_GEOIP_DOWNLOAD_BASE
#error "ZELTO_GEOIP_DOWNLOAD_BASE must be defined by the build"
#endif

namespace zelto::geoip {
namespace {

namespace fs = std::filesystem;

constexpr common::http::Limits kLimits{.total = std::chrono::seconds(300),
                                       .connect = std::chrono::seconds(30)};
constexpr mode_t kDatabaseMode = 0644;

// A file named "geoip-tmp-" and a unique suffix in the target's folder, deleted on destruction unless it
// has been renamed into place.
class TempFile {
 public:
  static common::Result<std::unique_ptr<TempFile>> Create(const fs::path& folder) {
    std::string name = (folder / "geoip-tmp-XXXXXX").string();
    const int fd = mkstemp(name.data());
    if (fd < 0) return common::PathError("create", name, errno);
    auto file = std::unique_ptr<TempFile>(new TempFile(fd, name));
    if (fchmod(fd, kDatabaseMode) != 0) return common::PathError("chmod", name, errno);
    return file;
  }

  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }

  common::Status Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return common::PathError("write", path_.string(), errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  // Flushes the content to disk and closes the file.
  common::Status Close() {
    const bool synced = ::fsync(fd_) == 0;
    const int sync_errno = errno;
    const bool closed = ::close(fd_) == 0;
    fd_ = -1;
    if (!synced) return common::PathError("sync", path_.string(), sync_errno);
    if (!closed) return common::PathError("close", path_.string(), errno);
    return {};
  }

  common::Status RenameTo(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      return common::PathError("rename", path_.string(), errno);
    }
    renamed_ = true;
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
    return {};
  }

  const fs::path& path() const { return path_; }

 private:
  TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

  int fd_;
  fs::path path_;
  bool renamed_ = false;
};

// One download in progress: the response body is unpacked into the temporary file as it arrives.
class Transfer {
 public:
  Transfer(fs::path target, std::uint64_t max_bytes, std::stop_token stop)
      : target_(std::move(target)),
        max_bytes_(max_bytes),
        stop_(std::move(stop)),
        gunzip_([this](std::string_view bytes) { return Store(bytes); }) {}

  common::Status Run(std::string_view url) {
    const common::http::Request request{
        .url = std::string(url),
        .on_body = [this](std::string_view bytes) { return Remember(Body(bytes)); },
        .on_head = [this](int status) { return Remember(Begin(status)); },
        .stop = stop_};
    auto answer = common::http::Fetch(request, common::http::DownloadOptions(kLimits));
    if (failure_) return *failure_;
    std::optional<common::Error> transport;
    if (!answer) {
      transport = answer.error();
    } else if (answer->stopped) {
      transport = common::Error("download stopped");
    }
    if (transport && !file_) return common::Errorf("HTTP请求失败: %v", *transport);
    if (transport) return BodyError(*transport);
    if (auto finished = gunzip_.Finish(); !finished) return BodyError(finished.error());
    if (auto closed = file_->Close(); !closed) return common::Errorf("写入数据失败: %v", closed.error());
    if (auto opened = Database::Open(file_->path()); !opened) {
      return common::Errorf("数据库文件无效: %v", opened.error());
    }
    if (auto renamed = file_->RenameTo(target_); !renamed) {
      return common::Errorf("重命名文件失败: %v", renamed.error());
    }
    return {};
  }

 private:
  // Keeps the first failure of the body's handling, which ends the transfer and is what is reported.
  common::Status Remember(common::Status status) {
    if (!status && !failure_) failure_ = status.error();
    return status;
  }

  common::Status Body(std::string_view bytes) {
    if (auto fed = gunzip_.Feed(bytes); !fed) return BodyError(fed.error());
    return {};
  }

  // The response has arrived: check its status, then make the folder and the temporary file.
  common::Status Begin(int status) {
    if (status != 200) return common::Errorf("HTTP状态码错误: %d", status);
    const fs::path folder = target_.parent_path();
    if (auto created = common::CreateFolders(folder, 0700); !created) {
      return common::Errorf("创建目录失败: %v", created.error());
    }
    auto file = TempFile::Create(folder);
    if (!file) return common::Errorf("创建临时文件失败: %v", file.error());
    file_ = std::move(*file);
    return {};
  }

  // A failure while the body is unpacked: before the first gzip header is whole it is a bad header.
  common::Error BodyError(const common::Error& cause) const {
    if (store_failed_) return cause;
    if (!gunzip_.HeaderRead()) return common::Errorf("创建gzip解压器失败: %v", cause);
    return common::Errorf("写入数据失败: %v", cause);
  }

  common::Status Store(std::string_view bytes) {
    written_ += bytes.size();
    common::Status stored = written_ > max_bytes_
                                ? common::Status(common::Errorf("database exceeds %d bytes", max_bytes_))
                                : file_->Write(bytes);
    if (!stored) {
      store_failed_ = true;
      return common::Errorf("写入数据失败: %v", stored.error());
    }
    return {};
  }

  const fs::path target_;
  const std::uint64_t max_bytes_;
  const std::stop_token stop_;
  std::unique_ptr<TempFile> file_;
  Gunzip gunzip_;
  std::uint64_t written_ = 0;
  bool store_failed_ = false;
  std::optional<common::Error> failure_;
};

}  // namespace

std::string DownloadURL() {
  return common::EndpointSetting("GEOIP_DOWNLOAD_BASE", ZELTO_GEOIP_DOWNLOAD_BASE) +
         "/GeoLite2-Country.mmdb.gz";
}

common::Status DownloadDB(const std::filesystem::path& path, std::string_view url, std::uint64_t max_bytes,
                          std::stop_token stop) {
  log::Debug("GeoIP: Starting database download from %s", url);
  Transfer transfer(path, max_bytes, std::move(stop));
  if (auto done = transfer.Run(url); !done) return done;
  log::Info("GeoIP: Database download completed");
  return {};
}

}  // namespace zelto::geoip
