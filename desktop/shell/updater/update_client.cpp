/*
 * Fetches update manifests and packages over https with libcurl, checks each package's minisign
 * signature and runs the installer. Updater::create checks the configuration and the key. check
 * asks each endpoint in turn until one returns a manifest that parses, and reports an Update only
 * when that version is newer than the running one. download fetches the package and verifies it.
 * install writes the package and its signature into a private temporary folder and runs the
 * installer, ending the process when the installer succeeds. Every transfer watches one shared
 * cancel flag through the progress callback.
 */
#include "desktop/shell/updater/update_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "desktop/shell/host/http_status.h"
#include "desktop/shell/host/loopback_curl.h"

namespace zelto::desktop {
namespace {

constexpr long kConnectTimeoutMs = 10000;
constexpr long kManifestTimeoutMs = 30000;
// A download that moves less than a byte a second for this long is given up.
constexpr long kStallSeconds = 30;
// 1 << 20 is 1,048,576 bytes for a manifest; the package cap below, 512 << 20, is 536,870,912
// bytes.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
// Runs the installer as root with an administrator's consent (the polkit action of the installer).
constexpr const char* kPkexec = "/usr/bin/pkexec";

// State shared with the libcurl callbacks of one transfer; on_chunk may be null, and the progress
// callback reads the cancel flag.
struct Transfer {
  CURL* curl;
  std::string body;
  std::size_t limit;
  bool too_large = false;
  const Updater::ChunkFn* on_chunk;
  const std::atomic<bool>* cancelled;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  // Returning fewer bytes than offered makes libcurl stop with a write error, and too_large lets
  // https_get report the size limit instead. Example: with the manifest limit, 1,048,000 bytes
  // already held plus a 1,000-byte chunk stops the transfer.
  if (transfer->body.size() + length > transfer->limit) {
    transfer->too_large = true;
    return 0;
  }
  transfer->body.append(data, length);
  // The chunk handler gets each chunk's length and the announced Content-Length, or nothing when
  // libcurl reports -1 because the server sent none.
  if (transfer->on_chunk != nullptr && *transfer->on_chunk) {
    curl_off_t total = -1;
    curl_easy_getinfo(transfer->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    (*transfer->on_chunk)(length, total >= 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
  }
  return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, so a cancel takes effect
  // at the next progress call.
  return static_cast<Transfer*>(user)->cancelled->load() ? 1 : 0;
}

// One GET over https. The body, or the error text.
std::variant<std::string, std::string> https_get(const std::string& url, const UpdaterConfig& config,
                                                 std::size_t limit, bool whole_in_time,
                                                 const Updater::ChunkFn* on_chunk,
                                                 const std::atomic<bool>& cancelled) {
  using Result = std::variant<std::string, std::string>;
  auto fail = [](std::string why) { return Result(std::in_place_index<1>, std::move(why)); };
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return fail("failed to create HTTP client");
  CURL* c = curl.get();
  Transfer transfer{c, {}, limit, false, on_chunk, &cancelled};
  char error_buffer[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Only https is allowed, both for the first request and for each of at most five redirects.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Statuses of 400 and above end the transfer as CURLE_HTTP_RETURNED_ERROR instead of returning a
  // body.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps libcurl from using signals for timeouts, which matters when transfers run on worker
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A cancelled transfer ends at once even inside a name look-up that never answers: libcurl leaves its
  // resolver thread to finish on its own instead of waiting for it.
  curl_easy_setopt(c, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  // A manifest must arrive whole within 30 seconds; a package may take any time as long as it
  // keeps moving.
  if (whole_in_time) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, kManifestTimeoutMs);
  } else {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  }
  // A configured CA file replaces the default store, and clearing CAPATH leaves that file as the
  // only source of certificates.
  if (!config.ca_file.empty()) {
    curl_easy_setopt(c, CURLOPT_CAINFO, config.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  }
  // libcurl copies string options, so the temporary user-agent text can be destroyed after this
  // call.
  curl_easy_setopt(c, CURLOPT_USERAGENT, ("zelto-desktop/" + config.current_version).c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  // Progress callbacks are off by default; without this, on_progress would never run and a cancel
  // would not stop a transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  CURLcode rc = curl_easy_perform(c);
  // The size flag is checked before the general error, so an oversized answer is reported as too
  // large rather than as libcurl's write error.
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return fail("status " + http_status_text(status));
  }
  if (transfer.too_large) return fail("the answer is larger than " + std::to_string(limit) + " bytes");
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("the transfer was cancelled");
  if (rc != CURLE_OK) return fail(curl_error_text(rc, error_buffer));
  return Result(std::in_place_index<0>, std::move(transfer.body));
}

bool is_https_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // Anything libcurl cannot parse as a URL, and any URL with another scheme or an empty host, is
  // refused.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            std::strcmp(scheme, "https") == 0 && host[0] != '\0';
  curl_free(scheme);
  curl_free(host);
  return ok;
}

// The package's file name: the last segment of the URL's path when it is a plain name, else a fixed one.
std::string package_file_name(const std::string& url) {
  // Example: "/dl/pkg-1.0.deb?x=1" gives "pkg-1.0.deb"; a path ending in "/", a name of "..", a
  // name over 128 characters or one containing a space or "%" gives the fixed name. With no slash,
  // the whole path is taken, because npos + 1 is 0.
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string name = path.substr(path.find_last_of('/') + 1);
  bool plain = !name.empty() && name != "." && name != ".." && name.size() <= 128;
  for (char ch : name) {
    plain = plain && (g_ascii_isalnum(ch) || ch == '.' || ch == '_' || ch == '-' || ch == '+');
  }
  return plain ? name : "zelto-desktop-update";
}

std::string last_line(const std::string& text) {
  // Trailing line feeds, returns, tabs and spaces are skipped, so "a\nerror: x\n\n" gives "error:
  // x" and text of only whitespace gives "".
  const std::size_t end = text.find_last_not_of("\r\n\t ");
  if (end == std::string::npos) return {};
  const std::size_t newline = text.rfind('\n', end);
  const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
  return text.substr(start, end + 1 - start);
}

std::string write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // After a partial write the loop writes the rest, and an interrupted write is retried; any
    // other failure returns errno's text, and success returns an empty string.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::variant<Updater, std::string> Updater::create(const UpdaterConfig& config,
                                                   const std::atomic<bool>& cancelled) {
  // Every endpoint must be an https URL with a host, and the installer must be an absolute path
  // because it is later run without a PATH search.
  if (config.endpoints.empty()) return std::string("no update endpoint is configured");
  for (const auto& endpoint : config.endpoints) {
    if (!is_https_url(endpoint)) return "the update endpoint " + endpoint + " is not an https URL";
  }
  if (!g_path_is_absolute(config.installer.c_str())) {
    return "the installer \"" + config.installer + "\" is not an absolute path";
  }
  // config.pubkey holds the key file base64-encoded once more, which is the form parse_public_key
  // expects.
  auto key = minisign::parse_public_key(config.pubkey);
  if (auto* error = std::get_if<std::string>(&key)) return "invalid updater public key: " + *error;
  return Updater(config, std::get<minisign::PublicKey>(key), cancelled);
}

std::variant<std::optional<Update>, std::string> Updater::check() const {
  std::string errors;
  for (const auto& endpoint : config_.endpoints) {
    // A manifest is fetched with the 1 MiB cap and the 30-second limit for the whole transfer.
    auto body = https_get(endpoint, config_, kMaxManifestBytes, true, nullptr, *cancelled_);
    std::string error;
    if (body.index() == 0) {
      auto release = parse_update_manifest(std::get<0>(body));
      if (auto* found = std::get_if<Release>(&release)) {
        // The first endpoint with a valid manifest decides: a version not above the running one
        // means no update, and later endpoints are not asked.
        if (compare_semver(found->semver, config_.current) <= 0) return std::optional<Update>();
        return std::optional<Update>(Update{config_.current_version, std::move(*found)});
      }
      error = std::get<std::string>(release);
    } else {
      error = std::get<1>(body);
    }
    // Once cancelled, the remaining endpoints are skipped and only this endpoint's error is
    // returned.
    if (cancelled_->load()) return error;
    // Errors collect as "endpoint: reason", joined by "; ", for the final message.
    errors += (errors.empty() ? "" : "; ") + endpoint + ": " + error;
  }
  return "no update endpoint answered with a valid manifest (" + errors + ")";
}

std::variant<Package, std::string> Updater::download(const Update& update, const ChunkFn& on_chunk,
                                                     const std::function<void()>& on_finish) const {
  // The package URL comes from the manifest, so it is checked here and not only in create.
  if (!is_https_url(update.release.url))
    return "the package URL " + update.release.url + " is not an https URL";
  auto body = https_get(update.release.url, config_, kMaxPackageBytes, false, &on_chunk, *cancelled_);
  if (body.index() == 1) return "download failed: " + std::get<1>(body);
  // on_finish runs once all the bytes have arrived, before the signature is checked.
  if (on_finish) on_finish();
  std::string bytes = std::move(std::get<0>(body));
  // The signature field is the base64 of a .minisig file; the package is returned only when it
  // verifies against the configured key.
  auto verified = minisign::verify(key_, update.release.signature, bytes);
  if (verified.index() == 1) return "signature verification failed: " + std::get<1>(verified);
  return Package{std::move(bytes)};
}

std::string Updater::install(const Update& update, const Package& package) const {
  // A folder only this user can enter, so nobody can swap the verified file before the installer reads it.
  std::string folder = std::string(g_get_tmp_dir()) + "/zelto-update-XXXXXX";
  // mkdtemp replaces the XXXXXX in place and creates the folder with mode 0700.
  if (::mkdtemp(folder.data()) == nullptr) {
    return "failed to create a folder for the update: " + std::string(std::strerror(errno));
  }
  const std::string path = folder + "/" + package_file_name(update.release.url);
  const std::string signature_path = path + ".minisig";
  // Failed unlinks are ignored, so this cleanup works whether zero, one or two files were written.
  auto remove_folder = [&] {
    ::unlink(path.c_str());
    ::unlink(signature_path.c_str());
    ::rmdir(folder.c_str());
  };
  auto fail = [&](const std::string& message) {
    remove_folder();
    return message;
  };
  // The installer checks the package again, against the signature file beside it.
  gsize signature_length = 0;
  // Decoding the manifest's signature field once gives the .minisig text, which is written beside
  // the package.
  std::unique_ptr<guchar, decltype(&g_free)> signature(
      g_base64_decode(update.release.signature.c_str(), &signature_length), g_free);
  for (const auto& [file, bytes] :
       {std::pair{path, std::string_view(package.bytes)},
        std::pair{signature_path,
                  std::string_view(reinterpret_cast<const char*>(signature.get()), signature_length)}}) {
    // O_EXCL and O_NOFOLLOW refuse a name that already exists or is a symbolic link; mode 0600
    // lets only this user read the files.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("failed to write the update package: " + std::string(std::strerror(errno)));
    std::string error = write_all(fd, bytes);
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    if (!error.empty()) return fail("failed to write the update package: " + error);
  }

  // By absolute path, without a shell; the child keeps no descriptor of ours but the standard three. The
  // installer needs root: pkexec asks for an administrator when this program is not root already.
  std::vector<gchar*> argv;
  // g_spawn_sync runs argv[0] as given, without a PATH search, so both pkexec and the installer
  // are given as absolute paths; argv ends with the null entry the call needs.
  if (::geteuid() != 0) argv.push_back(const_cast<gchar*>(kPkexec));
  argv.push_back(const_cast<gchar*>(config_.installer.c_str()));
  argv.push_back(const_cast<gchar*>(path.c_str()));
  argv.push_back(nullptr);
  gchar* errors = nullptr;
  gint status = 0;
  GError* spawn_error = nullptr;
  // Stdout and stdin are tied to /dev/null, stderr is captured into `errors`, and `status`
  // receives the wait status.
  const bool started =
      g_spawn_sync(nullptr, argv.data(), nullptr,
                   static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDIN_FROM_DEV_NULL),
                   nullptr, nullptr, nullptr, &errors, &status, &spawn_error);
  if (!started) {
    // fail removes the written files and the folder before returning.
    std::string message = "failed to start the installer: " + std::string(spawn_error->message);
    g_error_free(spawn_error);
    return fail(message);
  }
  const std::string error_text = errors != nullptr ? errors : "";
  g_free(errors);
  // The files are removed once the installer has finished, whatever its outcome.
  remove_folder();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    // The new release is installed; this program ends here, outside the run loop.
    ::_exit(0);
  }
  // Example: exit code 1 with stderr ending in "error: disk full" gives "the installer failed with
  // exit code 1: error: disk full".
  std::string message = WIFEXITED(status)
                            ? "the installer failed with exit code " + std::to_string(WEXITSTATUS(status))
                            : "the installer was ended by signal " + std::to_string(WTERMSIG(status));
  const std::string detail = last_line(error_text);
  return detail.empty() ? message : message + ": " + detail;
}

}  // namespace zelto::desktop
