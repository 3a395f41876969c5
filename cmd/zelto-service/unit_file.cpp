#include "cmd/zelto-service/unit_file.h"

#include <algorithm>

#include "client/service/common/format.h"

namespace zelto::cmd {
namespace {

// The socket unit holds the service's two loopback ports, the control interface (1777) and the profiling
// endpoint (6060), for as long as it is active: from boot (sockets.target) and while the service stops and
// restarts, so no other account can take them in between. One socket unit for both, with Accept=no: the
// service is started once with both listening descriptors and tells them apart by their bound port.
// - TriggerLimitIntervalSec=0: a service that keeps failing while the desktop keeps connecting would
//   otherwise put the socket into its failed state after 20 starts in 2 s, and the ports would be free again.
constexpr std::string_view kSocketTemplate =
    "[Unit]\n"
    "Description=%s: 127.0.0.1:1777, 127.0.0.1:6060\n"
    "Documentation=man:zelto-service(8)\n"
    "\n"
    "[Socket]\n"
    "ListenStream=127.0.0.1:1777\n"
    "ListenStream=127.0.0.1:6060\n"
    "Accept=no\n"
    "TriggerLimitIntervalSec=0\n"
    "\n"
    "[Install]\n"
    "WantedBy=sockets.target\n";

// The service unit's only variable part is the program's path; everything else is fixed:
// - Documentation: the program's manual page, installed by the package.
// - Requires= and After= the socket: the service starts only once the socket listens, and receives its
//   descriptors (systemd hands a service those of the socket unit of the same name); stopping the socket
//   stops the service too.
// - Restart=always: the quit and upgrade actions end the process with code 0 and count on being started
//   again, so a clean exit must restart too.
// - After=network.target: started once the network stack is set up at boot, and at shutdown stopped
//   before it goes, so the stop call can still take down the tunnel's routes and DNS.
// - StartLimitIntervalSec=0: never give up restarting, as the recovery actions restart on every failure.
// - SyslogIdentifier: journal entries carry the service name, where the desktop's log collection looks.
// - LimitNOFILE: every directly relayed connection holds a socket; systemd's default soft limit of 1,024
//   would refuse connections after a thousand (the service also raises its soft limit to the hard one).
constexpr std::string_view kServiceTemplate =
    "[Unit]\n"
    "Description=%s\n"
    "Documentation=man:zelto-service(8)\n"
    "Requires=%s\n"
    "After=network.target %s\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=%s run\n"
    "User=root\n"
    "Restart=always\n"
    "RestartSec=3\n"
    "LimitNOFILE=524288\n"
    "SyslogIdentifier=%s\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

bool HasControlCharacter(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

bool IsPlainPathCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+';
}

// A path as the first word of ExecStart: as it is when systemd reads nothing into it, else in double quotes,
// with backslashes and quotes escaped and "%" doubled so that systemd reads no specifier.
std::string QuoteExecPath(std::string_view path) {
  if (std::all_of(path.begin(), path.end(), IsPlainPathCharacter)) return std::string(path);
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '\\' || c == '"') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

const ServiceDescription& ZeltoService() {
  static const ServiceDescription service{"zelto", "Zelto Service", "Zelto 控制服务器"};
  return service;
}

std::string UnitName(const ServiceDescription& service) {
  return service.name + ".service";
}

std::string SocketUnitName(const ServiceDescription& service) {
  return service.name + ".socket";
}

common::Result<ServiceUnits> RenderUnitFiles(const ServiceDescription& service,
                                             const std::filesystem::path& executable, UnitWriter writer) {
  const std::string path = executable.string();
  if (!executable.is_absolute() || HasControlCharacter(path)) {
    return common::Errorf("cannot start the service from %q: not an absolute path of printable characters",
                          path);
  }
  const std::string mark = writer == UnitWriter::kInstallCommand ? std::string(kInstallMark) + "\n" : "";
  const std::string socket = SocketUnitName(service);
  return ServiceUnits{
      mark + common::Sprintf(kSocketTemplate, service.description),
      mark + common::Sprintf(kServiceTemplate, service.description, socket, socket, QuoteExecPath(path),
                             service.name),
  };
}

}  // namespace zelto::cmd
