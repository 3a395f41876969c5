// The updater: asks the update endpoints for the newest release of this platform, downloads its package over
// https and verifies its minisign signature before the bytes go anywhere, and hands a verified package to the
// installer program. Blocking; every call runs on a worker thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "desktop/shell/updater/minisign.h"
#include "desktop/shell/updater/update_manifest.h"
#include "desktop/shell/updater/updater_settings.h"

namespace zelto::desktop {

struct Update {
  std::string current_version;
  Release release;
};

struct Package {
  std::string bytes;  // verified
};

class Updater {
 public:
  // "Obtaining the updater": refuses settings it cannot work with (a public key that does not parse, an
  // endpoint that is not https, an installer that is not an absolute path). Transfers stop early once
  // `cancelled` is set.
  static std::variant<Updater, std::string> create(const UpdaterConfig& config,
                                                   const std::atomic<bool>& cancelled);

  // The endpoints in order; the first that answers a valid manifest decides. No value: nothing newer.
  std::variant<std::optional<Update>, std::string> check() const;

  // `on_chunk` gets each received chunk's length and the announced total length, `on_finish` is called once
  // the transfer has ended well, before the signature check.
  using ChunkFn = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
  std::variant<Package, std::string> download(const Update& update, const ChunkFn& on_chunk,
                                              const std::function<void()>& on_finish) const;

  // Writes the package and its signature file ("<package>.minisig") into a new private folder, runs the
  // installer with the package's path (through pkexec unless this process is root) and waits for it. Once it
  // has installed the package, ends the process with exit code 0. Returns only when that fails, with the
  // error text (for an installer that failed, the last line it wrote to standard error).
  std::string install(const Update& update, const Package& package) const;

 private:
  Updater(const UpdaterConfig& config, minisign::PublicKey key, const std::atomic<bool>& cancelled)
      : config_(config), key_(key), cancelled_(&cancelled) {}

  UpdaterConfig config_;
  minisign::PublicKey key_;
  const std::atomic<bool>* cancelled_;
};

}  // namespace zelto::desktop
