// The service's description and the systemd units written for it by `install`: zelto.socket, which holds
// the control port, zelto-profiling.socket, which holds the profiling port, and zelto.service, which they
// start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::cmd {

struct ServiceDescription {
  std::string name;          // the units are <name>.socket, <name>-profiling.socket and <name>.service
  std::string display_name;  // systemd shows the description instead
  std::string description;
};

// "zelto" / "Zelto Service" / "Zelto 控制服务器".
const ServiceDescription& ZeltoService();

// "<name>.service".
std::string UnitName(const ServiceDescription& service);
// "<name>.socket".
std::string SocketUnitName(const ServiceDescription& service);
// "<name>-profiling.socket".
std::string ProfilingSocketUnitName(const ServiceDescription& service);

// The argument after `run` in the unit's ExecStart: the service serves only on the sockets the socket units
// hand it, and a failed start lasts at least kFailedStartFloor.
inline constexpr std::string_view kFromSocketUnitArgument = "--from-socket-unit";
// The control port zelto.socket listens on (127.0.0.1).
inline constexpr std::uint16_t kControlPort = 1777;

// The first line of the units `install` writes. The package's purge removes a unit in /etc only when it
// carries it: an administrator's own copy of the package's unit (`systemctl edit --full`) does not.
inline constexpr std::string_view kInstallMark = "# Written by zelto-service install.";

// Who writes the units: `install` marks them, the package ships them unmarked.
enum class UnitWriter { kInstallCommand, kPackage };

struct ServiceUnits {
  std::string socket;            // text of <name>.socket
  std::string profiling_socket;  // text of <name>-profiling.socket
  std::string service;           // text of <name>.service
};

// The socket units listen on 127.0.0.1:1777 and on 127.0.0.1:6060 from boot and keep their ports while the
// service stops and restarts; the service unit runs `executable run --from-socket-unit` as root, is started
// with the descriptors of those that listen, starts again any that failed at each of its starts, and is
// restarted 3 s after every exit for as long as it keeps exiting. The same texts (but for the mark) are
// written by `install` and shipped in the Debian package. Fails for a relative path or one with control
// characters, which a unit line cannot carry.
common::Result<ServiceUnits> RenderUnitFiles(const ServiceDescription& service,
                                             const std::filesystem::path& executable, UnitWriter writer);

}  // namespace zelto::cmd
