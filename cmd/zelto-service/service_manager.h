// The service manager as the commands see it: install, remove, start, stop and query the service. On this
// platform systemd stands behind it: a socket unit that holds the service's ports, the service unit it
// starts, and systemctl.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "client/service/common/error.h"
#include "cmd/zelto-service/unit_file.h"

namespace zelto::cmd {

struct ServiceStatus {
  enum class Kind { kUnknown, kRunning, kStopped, kOther };
  Kind kind = Kind::kUnknown;
  std::string name;  // the service manager's own word for the state, shown for kOther
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers the service to start at boot, and starts it; fails when it is registered already.
  virtual common::Status Install() = 0;
  // The unit a package installed that already starts this very program, if there is one: Install would
  // only write a second unit that shadows it (and that the package's removal would not take away).
  virtual common::Result<std::optional<std::filesystem::path>> PackageUnit() = 0;
  // Sets how the service is restarted after it ends.
  virtual common::Status ConfigureRecovery() = 0;
  // Stops the service and takes its registration away.
  virtual common::Status Uninstall() = 0;
  virtual common::Status Start() = 0;
  virtual common::Status Stop() = 0;
  virtual common::Status Restart() = 0;
  // Fails when the service is not installed or the service manager cannot be asked.
  virtual common::Result<ServiceStatus> Status() = 0;
};

struct SystemdLocations {
  std::filesystem::path unit_dir;          // where the unit files go
  std::filesystem::path systemctl;         // absolute path of the systemctl program
  std::filesystem::path package_unit_dir;  // where packages install their units
};

// /etc/systemd/system, /usr/bin/systemctl and /lib/systemd/system. For tests and packaging, the environment
// variables ZELTO_SYSTEMD_UNIT_DIR and ZELTO_SYSTEMCTL replace the first two when set.
SystemdLocations DefaultSystemdLocations();

// A manager for `service`, whose unit starts the running program. Fails when a location is not an absolute
// path.
common::Result<std::unique_ptr<ServiceManager>> NewSystemdServiceManager(const ServiceDescription& service,
                                                                         const SystemdLocations& locations);

}  // namespace zelto::cmd
