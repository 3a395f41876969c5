/*
 * Installs a signed update package as root. The package and its .minisig are read once into memory
 * from the path handed over and verified against the configured key. The package is then written
 * into a fresh staging folder, and only that copy goes to dpkg-deb for its name and version and
 * then to apt-get. RunProgram starts each tool with a fixed environment and captures its output.
 * Each step returns a reason string on failure, and the staging folder is removed when
 * InstallUpdate returns.
 */
#include "install_update.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <variant>
#include <vector>

#include "desktop/shell/updater/minisign.h"

namespace zelto::installer {
namespace {

namespace minisign = desktop::minisign;

// As large as the updater accepts.
constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
// 512 << 20 is 536,870,912 bytes for the package and 64 << 10 is 65,536 bytes for the signature.
// Each limit is checked against the file's size before any byte is read.
constexpr std::size_t kMaxSignatureBytes = 64 << 10;

// The environment of every program we start: pkexec leaves little of the caller's, and none of it is wanted.
const char* const kChildEnvironment[] = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                         "DEBIAN_FRONTEND=noninteractive", "LC_ALL=C.UTF-8", nullptr};

struct ProgramResult {
  int exit_code = -1;  // -1: did not start or did not end normally
  std::string out;
  std::string err;
};

// argv is taken by value, so the pointers given to g_spawn_sync point into strings that live until
// the call returns. Without G_SPAWN_SEARCH_PATH the first element is not looked up in PATH, so
// callers give full paths. The child runs in / with only kChildEnvironment.
ProgramResult RunProgram(std::vector<std::string> argv) {
  std::vector<gchar*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  ProgramResult result;
  if (!g_spawn_sync("/", args.data(), const_cast<gchar**>(kChildEnvironment), G_SPAWN_DEFAULT, nullptr,
                    nullptr, &out, &err, &status, &error)) {
    result.err = error->message;
    g_error_free(error);
    return result;
  }
  result.out = out;
  result.err = err;
  g_free(out);
  g_free(err);
  // A child ended by a signal leaves exit_code at -1, the same value as one that never started.
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// Trims trailing blanks and line ends, then returns the last line. For the text a, newline, b,
// newline, newline, end is 2 (the b) and the newline before it is at 1, so the result is substr(2,
// 1), which is b. All-blank text gives an empty string.
std::string LastLine(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n \t");
  if (end == std::string::npos) return {};
  std::size_t start = text.rfind('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Builds the one-line reason: the step name with "failed", the exit code when the program ended
// normally, then the last line of standard error if there is one.
std::string Failure(const std::string& what, const ProgramResult& result) {
  std::string message = what + " failed";
  if (result.exit_code >= 0) message += " (exit code " + std::to_string(result.exit_code) + ")";
  const std::string detail = LastLine(result.err);
  return detail.empty() ? message : message + ": " + detail;
}

// Reads a regular file that the caller named. Not through a symbolic link at its last step, and never from a
// device or pipe, which could keep root reading forever.
std::optional<std::string> ReadHandedFile(const std::string& path, std::size_t limit, std::string& error) {
  // O_NOFOLLOW fails when the last step is a symbolic link, O_NONBLOCK keeps opening a pipe from
  // waiting for a writer, and O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string bytes;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    error = path + " is not a regular file";
  } else if (static_cast<std::uint64_t>(info.st_size) > limit) {
    error = path + " is larger than " + std::to_string(limit) + " bytes";
  } else {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Only st_size bytes are read, so a file that grows is cut at its earlier size. A read of 0
      // before that size means the file shrank.
      if (n <= 0) {
        error = "cannot read " + path + (n < 0 ? ": " + std::string(std::strerror(errno)) : ": it shrank");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!error.empty()) return std::nullopt;
  return bytes;
}

// A new root-owned folder that only root can write, removed with everything in it when the install ends.
class StagingFolder {
 public:
  explicit StagingFolder(const std::string& parent) : path_(parent + "/zelto-update-XXXXXX") {
    // mkdtemp creates the folder with mode 0700, and chmod lets others read it while only the
    // owner writes. On failure path_ is cleared, so the destructor removes nothing and error() is
    // non-empty.
    if (::mkdtemp(path_.data()) == nullptr || ::chmod(path_.c_str(), 0755) != 0) {
      error_ = "cannot create a folder under " + parent + ": " + std::strerror(errno);
      path_.clear();
    }
  }
  ~StagingFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::string& path() const { return path_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  std::string error_;
};

std::string WriteNewFile(const std::string& path, std::string_view bytes) {
  // O_EXCL together with O_NOFOLLOW fails if anything, a symbolic link included, already sits at
  // the path. Returns an empty string on success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot write " + path + ": " + std::strerror(errno);
  std::string error;
  while (!bytes.empty() && error.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = "cannot write " + path + ": " + std::strerror(errno);
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0 && error.empty()) error = "cannot write " + path + ": " + std::strerror(errno);
  return error;
}

struct PackageFields {
  std::string name;
  std::string version;
};

// "Package" and "Version" of the archive's control file, as dpkg reads them.
std::variant<PackageFields, std::string> ReadPackageFields(const std::string& deb) {
  const ProgramResult result =
      RunProgram({"/usr/bin/dpkg-deb", "--showformat=${Package}\\n${Version}\\n", "--show", deb});
  if (result.exit_code != 0) return Failure("reading the package with dpkg-deb", result);
  const std::size_t newline = result.out.find('\n');
  // When no newline is found, newline + 1 wraps to 0 and the version is taken from the whole
  // output. The check below rejects that case.
  PackageFields fields{result.out.substr(0, newline), LastLine(result.out.substr(newline + 1))};
  if (newline == std::string::npos || fields.name.empty() || fields.version.empty()) {
    return std::string("the package has no name or version");
  }
  return fields;
}

// The installed version of `name`, or nothing when it is not installed.
std::optional<std::string> InstalledVersion(const std::string& name) {
  const ProgramResult result =
      RunProgram({"/usr/bin/dpkg-query", "--showformat=${db:Status-Status} ${Version}", "--show", name});
  constexpr std::string_view kInstalled = "installed ";
  // Any other status, such as config-files, or a failed query counts as not installed.
  if (result.exit_code != 0 || !result.out.starts_with(kInstalled)) return std::nullopt;
  return result.out.substr(kInstalled.size());
}

bool IsNewer(const std::string& version, const std::string& than) {
  // dpkg exits 0 only when the relation holds by dpkg's ordering, where 1.10 is above 1.9. A
  // failed run counts as not newer.
  return RunProgram({"/usr/bin/dpkg", "--compare-versions", version, "gt", than}).exit_code == 0;
}

}  // namespace

std::optional<std::string> InstallUpdate(const InstallerSettings& settings, const std::string& package_path,
                                         const Report& report) {
  if (!g_path_is_absolute(package_path.c_str()))
    return "the package path " + package_path + " is not absolute";
  // The key is parsed before any file is opened, so an unusable key fails without reading the
  // package.
  auto key = minisign::parse_public_key(settings.public_key);
  if (auto* error = std::get_if<std::string>(&key)) return "invalid updater public key: " + *error;

  // Everything below works on these bytes and the copy made of them: the files handed over may change after
  // this read, but nothing reads them again.
  std::string error;
  const auto package = ReadHandedFile(package_path, kMaxPackageBytes, error);
  if (!package) return error;
  const auto signature = ReadHandedFile(package_path + ".minisig", kMaxSignatureBytes, error);
  if (!signature) return "no signature beside the package: " + error;
  auto verified = minisign::verify_signature_file(std::get<minisign::PublicKey>(key), *signature, *package);
  if (verified.index() == 1) return "signature verification failed: " + std::get<1>(verified);
  report(LOG_INFO, "verified the signature of " + package_path + " (" + std::get<0>(verified) + ")");

  StagingFolder staging(settings.staging_parent);
  if (!staging.error().empty()) return staging.error();
  const std::string copy = staging.path() + "/update.deb";
  // dpkg-deb and apt-get read only this new file in the new folder, so they see exactly the bytes
  // that were verified.
  if (error = WriteNewFile(copy, *package); !error.empty()) return error;

  auto fields = ReadPackageFields(copy);
  if (auto* failed = std::get_if<std::string>(&fields)) return *failed;
  const auto& [name, version] = std::get<PackageFields>(fields);
  if (name != settings.package_name) {
    return "the package is " + name + ", not " + settings.package_name;
  }
  const auto installed = InstalledVersion(name);
  // When nothing is installed, any version is accepted.
  if (installed && !IsNewer(version, *installed)) {
    return "version " + version + " is not newer than the installed version " + *installed;
  }
  report(LOG_INFO, "installing " + name + " " + version + " (installed: " + installed.value_or("none") + ")");

  // Given as a path, the copy is installed by apt-get as a local file along with its dependencies.
  // The lock time-out waits up to 300 seconds for another dpkg user, and confdef with confold
  // keeps changed configuration files without asking.
  const ProgramResult apt =
      RunProgram({"/usr/bin/apt-get", "install", "--yes", "--quiet", "-o", "DPkg::Lock::Timeout=300", "-o",
                  "Dpkg::Options::=--force-confdef", "-o", "Dpkg::Options::=--force-confold", copy});
  for (const std::string* output : {&apt.out, &apt.err}) {
    if (!output->empty()) report(LOG_DEBUG, "apt-get: " + *output);
  }
  if (apt.exit_code != 0) return Failure("apt-get install", apt);
  const auto now = InstalledVersion(name);
  // now is empty when the package is not installed, and an empty value also compares unequal to
  // version.
  if (now != version) return "apt-get ended well, but " + name + " " + version + " is not installed";
  report(LOG_NOTICE, "installed " + name + " " + version);
  return std::nullopt;
}

}  // namespace zelto::installer
