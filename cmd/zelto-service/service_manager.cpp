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

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(ServiceDescription service, SystemdLocations locations)
      : service_(std::move(service)),
        locations_(std::move(locations)),
        unit_(UnitName(service_)),
        socket_unit_(SocketUnitName(service_)),
        unit_path_(locations_.unit_dir / unit_),
        socket_path_(locations_.unit_dir / socket_unit_) {}

  // Writes the socket and the service unit and enables both; `start` starts them (the service's start brings
  // up the socket it requires).
  common::Status Install() override {
    for (const std::filesystem::path* path : {&unit_path_, &socket_path_}) {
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
    if (installed) installed = common::WriteFileAtomically(unit_path_, units->service, kUnitFileMode);
    if (installed) installed = Systemctl({"daemon-reload"});
    if (installed) installed = Systemctl({"enable", socket_unit_, unit_});
    // A half-done install is taken back, so that the next attempt does not find the units "already there".
    if (!installed) {
      ::unlink(unit_path_.c_str());
      ::unlink(socket_path_.c_str());
    }
    return installed;
  }

  common::Result<std::optional<std::filesystem::path>> PackageUnit() override {
    const std::filesystem::path path = locations_.package_unit_dir / unit_;
    const common::Result<bool> exists = FileExists(path);
    if (!exists) return exists.error();
    if (!*exists) return std::optional<std::filesystem::path>();
    const common::Result<std::string> packaged = common::ReadWholeFile(path);
    if (!packaged) return packaged.error();
    const common::Result<std::filesystem::path> executable = CurrentExecutable();
    if (!executable) return executable.error();
    const common::Result<ServiceUnits> ours = RenderUnitFiles(service_, *executable, UnitWriter::kPackage);
    if (!ours) return ours.error();
    // A package's unit that starts another program (a copy of this one run from elsewhere) is no reason to
    // refuse: the administrator asks for that copy to be the service.
    if (ExecStartLine(*packaged) != ExecStartLine(ours->service))
      return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>(path);
  }

  // The unit written by Install carries the whole restart policy.
  common::Status ConfigureRecovery() override { return {}; }

  // Stops, disables and removes the service unit and its socket unit. A unit written before the socket
  // existed comes without one.
  common::Status Uninstall() override {
    const common::Result<bool> exists = FileExists(unit_path_);
    if (!exists) return exists.error();
    if (!*exists) {
      return common::Errorf("service %s is not installed: %s not found", service_.name, unit_path_);
    }
    const common::Result<bool> socket_exists = FileExists(socket_path_);
    if (!socket_exists) return socket_exists.error();
    // The socket first: while it listens, a connection would start the service again.
    std::vector<std::string> units;
    if (*socket_exists) units.push_back(socket_unit_);
    units.push_back(unit_);
    if (common::Status stopped = Systemctl(Verb("stop", units)); !stopped) return stopped;
    if (common::Status disabled = Systemctl(Verb("disable", units)); !disabled) return disabled;
    for (const std::filesystem::path* path : {&socket_path_, &unit_path_}) {
      if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
        return common::PathError("remove", path->string(), errno);
      }
    }
    return Systemctl({"daemon-reload"});
  }

  common::Status Start() override { return Systemctl({"start", unit_}); }
  common::Status Stop() override { return Systemctl({"stop", unit_}); }
  common::Status Restart() override { return Systemctl({"restart", unit_}); }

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

  static std::vector<std::string> Verb(const std::string& verb, const std::vector<std::string>& units) {
    std::vector<std::string> arguments{verb};
    arguments.insert(arguments.end(), units.begin(), units.end());
    return arguments;
  }

  const ServiceDescription service_;
  const SystemdLocations locations_;
  const std::string unit_;
  const std::string socket_unit_;
  const std::filesystem::path unit_path_;
  const std::filesystem::path socket_path_;
};

}  // namespace

SystemdLocations DefaultSystemdLocations() {
  return {FromEnvironment("ZELTO_SYSTEMD_UNIT_DIR", "/etc/systemd/system"),
          FromEnvironment("ZELTO_SYSTEMCTL", "/usr/bin/systemctl"), "/lib/systemd/system"};
}

common::Result<std::unique_ptr<ServiceManager>> NewSystemdServiceManager(const ServiceDescription& service,
                                                                         const SystemdLocations& locations) {
  for (const std::filesystem::path* location :
       {&locations.unit_dir, &locations.systemctl, &locations.package_unit_dir}) {
    if (!location->is_absolute()) return common::Errorf("%s is not an absolute path", *location);
  }
  return std::unique_ptr<ServiceManager>(std::make_unique<SystemdServiceManager>(service, locations));
}

}  // namespace zelto::cmd
