// The update installer's work: takes a package the desktop program's updater downloaded, trusts nothing of
// what it was handed, and installs it through apt.
//
// Contract with the updater: one argument, the absolute path of the package; its minisign signature file
// (the .minisig text) lies beside it as "<package>.minisig". The installer runs as root (started through
// pkexec), copies both into a folder of its own, verifies the copy against the built-in updater key, refuses
// a package that is not Zelto's or not newer than the installed one, and installs the copy with apt-get, so
// new dependencies come along. Exit code 0 when the package is installed, else non-zero with one line on
// standard error that the updater logs.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zelto::installer {

struct InstallerSettings {
  std::string public_key;      // base64 of the updater's minisign public-key file
  std::string package_name;    // the Debian package an update must be
  std::string staging_parent;  // root-owned folder under which the copy is made
};

// Where each step is reported: the journal and standard error.
using Report = std::function<void(int priority, const std::string& message)>;

// Installs the package at `package_path`. No value when it is installed, else the reason it is not.
std::optional<std::string> InstallUpdate(const InstallerSettings& settings, const std::string& package_path,
                                         const Report& report);

}  // namespace zelto::installer
