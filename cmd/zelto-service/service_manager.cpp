#include "cmd/zelto-service/service_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "cmd/zelto-service/process_runner.h"

namespace zelto::cmd {
namespace {

constexpr mode_t kUnitFileMode = 0644;

// systemd's ActiveState words that have a status of their own; any other is shown as it is.
const std::map<std::string_view, ServiceStatus::Kind> kActiveStates = {
    {"active", ServiceStatus::Kind::kRunning},
    {"inactive", ServiceStatus::Kind::kStopped},
    {"failed", ServiceStatus::Kind::kStopped},
};

// systemd's LoadState words for a unit file it could not read.
const std::set<std::string_view, std::less<>> kUnusableLoadStates = {"bad-setting", "error"};

// The ExecStart line of a unit's text; empty when it has none.
std::string_view ExecStartLine(std::string_view text) {
  constexpr std::string_view kKey = "ExecStart=";
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, end - start);
    if (line.starts_with(kKey)) return line;
    start = end + 1;
  }
  return {};
}

std::filesystem::path FromEnvironment(const char* name, std::filesystem::path fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::filesystem::path(value) : fallback;
}

std::string TrimTrailingSpace(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

std::string Join(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : " ") + word;
  return joined;
}

// "Key=Value" lines, as `systemctl show` prints them.
std::map<std::string, std::string> ParseProperties(const std::string& text) {
  std::map<std::string, std::string> properties;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) properties[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return properties;
}

common::Result<bool> FileExists(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  return common::PathError("stat", path.string(), errno);
}

common::Result<std::filesystem::path> CurrentExecutable() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return common::PathError("readlink", "/proc/self/exe", error.value());
  return path;
}

// The first line of a unit's text.
std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(ServiceDescription service, SystemdLocations locations, PortHolderLookup port_holder)
      : service_(std::move(service)),
        locations_(std::move(locations)),
        port_holder_(std::move(port_holder)),
        unit_(UnitName(service_)),
        socket_unit_(SocketUnitName(service_)),
        profiling_unit_(ProfilingSocketUnitName(service_)),
        unit_path_(locations_.unit_dir / unit_),
        socket_path_(locations_.unit_dir / socket_unit_),
        profiling_path_(locations_.unit_dir / profiling_unit_) {}

  // Writes the socket units and the service unit and enables the control socket and the service (the
  // profiling socket has no enablement of its own); `start` starts them.
  common::Status Install() override {
    for (const std::filesystem::path* path : {&unit_path_, &socket_path_, &profiling_path_}) {
      const common::Result<bool> exists = FileExists(*path);
      if (!exists) return exists.error();
      if (*exists) return common::Errorf("service %s already exists: %s", service_.name, *path);
    }
    const common::Result<std::filesystem::path> executable = CurrentExecutable();
    if (!executable) return executable.error();
    const common::Result<ServiceUnits> units =
        RenderUnitFiles(service_, *executable, UnitWriter::kInstallCommand);
    if (!units) return units.error();
    common::Status installed = common::WriteFileAtomically(socket_path_, units->socket, kUnitFileMode);
    if (installed) {
      installed = common::WriteFileAtomically(profiling_path_, units->profiling_socket, kUnitFileMode);
    }
    if (installed) installed = common::WriteFileAtomically(unit_path_, units->service, kUnitFileMode);
    if (installed) installed = Systemctl({"daemon-reload"});
    if (installed) installed = Systemctl({"enable", socket_unit_, unit_});
    // A half-done install is taken back, so that the next attempt does not find the units "already there".
    if (!installed) {
      for (const std::filesystem::path* path : {&unit_path_, &socket_path_, &profiling_path_}) {
        ::unlink(path->c_str());
      }
    }
    return installed;
  }

  common::Result<std::optional<PackagedUnit>> PackageUnit() override {
    const std::filesystem::path path = locations_.package_unit_dir / unit_;
    const common::Result<bool> exists = FileExists(path);
    if (!exists) return exists.error();
    if (!*exists) return std::optional<PackagedUnit>();
    const common::Result<std::string> packaged = common::ReadWholeFile(path);
    if (!packaged) return packaged.error();
    const common::Result<std::filesystem::path> executable = CurrentExecutable();
    if (!executable) return executable.error();
    const common::Result<ServiceUnits> ours = RenderUnitFiles(service_, *executable, UnitWriter::kPackage);
    if (!ours) return ours.error();
    PackagedUnit unit{path, ExecStartLine(*packaged) == ExecStartLine(ours->service), false};
    const common::Result<bool> shadowed = FileExists(unit_path_);
    if (!shadowed) return shadowed.error();
    if (*shadowed) {
      const common::Result<std::string> in_front = common::ReadWholeFile(unit_path_);
      if (!in_front) return in_front.error();
      unit.shadowed_by_install = FirstLine(*in_front) == kInstallMark;
    }
    return std::optional<PackagedUnit>(std::move(unit));
  }

  // The unit written by Install carries the whole restart policy.
  common::Status ConfigureRecovery() override { return {}; }

  // Stops, disables and removes the service unit and its socket units. A unit written before the sockets
  // existed comes without them.
  common::Status Uninstall() override {
    const common::Result<bool> exists = FileExists(unit_path_);
    if (!exists) return exists.error();
    if (!*exists) {
      return common::Errorf("service %s is not installed: %s not found", service_.name, unit_path_);
    }
    const common::Result<std::vector<std::string>> sockets = SocketsIn({locations_.unit_dir});
    if (!sockets) return sockets.error();
    // The sockets first: while one listens, a connection would start the service again.
    std::vector<std::string> units = *sockets;
    units.push_back(unit_);
    if (common::Status stopped = Systemctl(Verb("stop", units)); !stopped) return stopped;
    std::vector<std::string> enabled;
    for (const std::string& unit : units) {
      if (unit != profiling_unit_) enabled.push_back(unit);
    }
    if (common::Status disabled = Systemctl(Verb("disable", enabled)); !disabled) return disabled;
    for (const std::filesystem::path* path : {&socket_path_, &profiling_path_, &unit_path_}) {
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return common::PathError("remove", path->string(), errno);
      }
    }
    return Systemctl({"daemon-reload"});
  }

  // The service's start starts its sockets (Wants=).
  common::Status Start() override { return ThenControlSocketListening(Systemctl({"start", unit_})); }
  // The sockets keep listening; the service's start starts one that is not.
  common::Status Restart() override { return ThenControlSocketListening(Systemctl({"restart", unit_})); }

  common::Status Stop() override {
    const common::Result<std::vector<std::string>> sockets =
        SocketsIn({locations_.unit_dir, locations_.package_unit_dir});
    if (!sockets) return sockets.error();
    std::vector<std::string> units = *sockets;
    units.push_back(unit_);
    return Systemctl(Verb("stop", units));
  }

  common::Result<ServiceStatus> Status() override {
    common::Result<std::string> shown = SystemctlOutput({"show", unit_, "--property=LoadState,ActiveState"});
    if (!shown) return shown.error();
    const std::map<std::string, std::string> properties = ParseProperties(*shown);
    const auto load_state = properties.find("LoadState");
    const auto active_state = properties.find("ActiveState");
    if (load_state == properties.end() || active_state == properties.end()) {
      return common::Errorf("systemctl show %s: unexpected answer %q", unit_, *shown);
    }
    if (load_state->second == "not-found") {
      return common::Errorf("service %s is not installed", service_.name);
    }
    // The unit is there but systemd cannot use it: reinstalling is the way out.
    if (kUnusableLoadStates.contains(load_state->second)) {
      return ServiceStatus{ServiceStatus::Kind::kUnknown, load_state->second};
    }
    const auto known = kActiveStates.find(active_state->second);
    return ServiceStatus{known != kActiveStates.end() ? known->second : ServiceStatus::Kind::kOther,
                         active_state->second};
  }

 private:
  // What systemctl printed on standard output; a non-zero exit is a failure carrying its message.
  common::Result<std::string> SystemctlOutput(const std::vector<std::string>& arguments) const {
    common::Result<ProgramOutput> ran = RunProgram(locations_.systemctl, arguments);
    if (!ran) return common::Errorf("systemctl %s: %w", Join(arguments), ran.error());
    if (ran->exit_code != 0) {
      const std::string message = TrimTrailingSpace(ran->err);
      return common::Error(common::Sprintf("systemctl %s: exit status %d%s", Join(arguments), ran->exit_code,
                                           message.empty() ? "" : ": " + message));
    }
    return std::move(ran->out);
  }

  common::Status Systemctl(const std::vector<std::string>& arguments) const {
    common::Result<std::string> ran = SystemctlOutput(arguments);
    if (!ran) return ran.error();
    return {};
  }

  // The socket units whose files are in one of `folders`, control socket first.
  common::Result<std::vector<std::string>> SocketsIn(
      const std::vector<std::filesystem::path>& folders) const {
    std::vector<std::string> sockets;
    for (const std::string* unit : {&socket_unit_, &profiling_unit_}) {
      for (const std::filesystem::path& folder : folders) {
        const common::Result<bool> exists = FileExists(folder / *unit);
        if (!exists) return exists.error();
        if (*exists) {
          sockets.push_back(*unit);
          break;
        }
      }
    }
    return sockets;
  }

  // After a start: the service serves only on the control socket, which fails to listen while another
  // program holds the port. systemctl reports no failure then (the service starts, and ends, to be
  // restarted until the port is free), so it is asked. A service unit without the socket (written before
  // it existed) binds its own port.
  common::Status ThenControlSocketListening(common::Status started) const {
    if (!started) return started;
    const common::Result<std::vector<std::string>> sockets =
        SocketsIn({locations_.unit_dir, locations_.package_unit_dir});
    if (!sockets) return sockets.error();
    if (sockets->empty() || sockets->front() != socket_unit_) return {};
    const common::Result<std::string> shown =
        SystemctlOutput({"show", socket_unit_, "--property=ActiveState"});
    if (!shown) return shown.error();
    const std::string state = ParseProperties(*shown)["ActiveState"];
    if (state == "active") return {};
    const std::string holder = port_holder_(kControlPort);
    return common::Errorf(
        "%s is %s, not listening on 127.0.0.1:%d%s; the service starts by itself once the port is free",
        socket_unit_, state.empty() ? std::string("unknown") : state, static_cast<int>(kControlPort),
        holder.empty() ? std::string() : " (the port is held by " + holder + ")");
  }

  static std::vector<std::string> Verb(const std::string& verb, const std::vector<std::string>& units) {
    std::vector<std::string> arguments{verb};
    arguments.insert(arguments.end(), units.begin(), units.end());
    return arguments;
  }

  const ServiceDescription service_;
  const SystemdLocations locations_;
  const PortHolderLookup port_holder_;
  const std::string unit_;
  const std::string socket_unit_;
  const std::string profiling_unit_;
  const std::filesystem::path unit_path_;
  const std::filesystem::path socket_path_;
  const std::filesystem::path profiling_path_;
};

}  // namespace

SystemdLocations DefaultSystemdLocations() {
  return {FromEnvironment("ZELTO_SYSTEMD_UNIT_DIR", "/etc/systemd/system"),
          FromEnvironment("ZELTO_SYSTEMCTL", "/usr/bin/systemctl"), "/lib/systemd/system"};
}

common::Result<std::unique_ptr<ServiceManager>> NewSystemdServiceManager(const ServiceDescription& service,
                                                                         const SystemdLocations& locations,
                                                                         PortHolderLookup port_holder) {
  for (const std::filesystem::path* location :
       {&locations.unit_dir, &locations.systemctl, &locations.package_unit_dir}) {
    if (!location->is_absolute()) return common::Errorf("%s is not an absolute path", *location);
  }
  return std::unique_ptr<ServiceManager>(
      std::make_unique<SystemdServiceManager>(service, locations, std::move(port_holder)));
}

}  // namespace zelto::cmd
