// The service manager as the commands see it: install, remove, start, stop and query the service. On this
// platform systemd stands behind it: the socket units that hold the service's ports, the service unit they
// start, and systemctl.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/service/common/error.h"
#include "cmd/zelto-service/unit_file.h"

namespace zelto::cmd {

// The service unit a package installed.
struct PackagedUnit {
  std::filesystem::path path;
  // Its ExecStart is the one `install` would write for the running program.
  bool runs_this_program = false;
  // A unit `install` wrote (it carries install's mark) stands in front of it in the unit folder.
  bool shadowed_by_install = false;
};

struct ServiceStatus {
  enum class Kind { kUnknown, kRunning, kStopped, kOther };
  Kind kind = Kind::kUnknown;
  std::string name;  // the service manager's own word for the state, shown for kOther
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Registers the service to start at boot; fails when it is registered already.
  virtual common::Status Install() = 0;
  // The service unit a package installed, if there is one: Install would write a second unit that shadows it
  // (and that the package's removal would not take away).
  virtual common::Result<std::optional<PackagedUnit>> PackageUnit() = 0;
  // Sets how the service is restarted after it ends.
  virtual common::Status ConfigureRecovery() = 0;
  // Stops the service and takes its registration away.
  virtual common::Status Uninstall() = 0;
  // Starts (restarts) the service and its sockets; fails, naming the port's holder, when the control socket
  // could not listen (the service then starts again by itself once the port is free).
  virtual common::Status Start() = 0;
  virtual common::Status Restart() = 0;
  // Stops the service and its sockets, so that no connection starts it again before Start.
  virtual common::Status Stop() = 0;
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

// Who holds a loopback port, for the failure of a start ("uid 65534, pid 812"; empty when nobody or unknown).
using PortHolderLookup = std::function<std::string(std::uint16_t port)>;

// A manager for `service`, whose unit starts the running program. Fails when a location is not an absolute
// path.
common::Result<std::unique_ptr<ServiceManager>> NewSystemdServiceManager(
    const ServiceDescription& service, const SystemdLocations& locations,
    PortHolderLookup port_holder = [](std::uint16_t) { return std::string(); });

}  // namespace zelto::cmd
