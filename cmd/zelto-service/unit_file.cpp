#include "cmd/zelto-service/unit_file.h"

#include <algorithm>

#include "client/service/common/format.h"

namespace zelto::cmd {
namespace {

// Each socket unit holds one of the service's loopback ports for as long as it is active: from boot
// (sockets.target) and while the service stops and restarts, so no other account can take it in between.
// Two units, as systemd fails a socket unit whose ports do not all listen: another program on the profiling
// port (6060 is many programs' profiling port) must not keep the control interface (1777) down. Accept=no:
// the service is started once with the descriptors of both and tells them apart by their bound port.
// - TriggerLimitIntervalSec=0: a service that keeps failing while the desktop keeps connecting would
//   otherwise put the socket into its failed state after 20 starts in 2 s, and the port would be free again.
//   The service bounds the rate itself (a failed start lasts at least 3 s).
// - The profiling socket has no [Install] section: the service's start starts it, and it follows the
//   service's enablement without one of its own.
constexpr std::string_view kSocketTemplate =
    "[Unit]\n"
    "Description=%s: 127.0.0.1:1777\n"
    "Documentation=man:zelto-service(8)\n"
    "\n"
    "[Socket]\n"
    "ListenStream=127.0.0.1:1777\n"
    "Accept=no\n"
    "TriggerLimitIntervalSec=0\n"
    "\n"
    "[Install]\n"
    "WantedBy=sockets.target\n";

constexpr std::string_view kProfilingSocketTemplate =
    "[Unit]\n"
    "Description=%s: profiling, 127.0.0.1:6060\n"
    "Documentation=man:zelto-service(8)\n"
    "\n"
    "[Socket]\n"
    "ListenStream=127.0.0.1:6060\n"
    "Accept=no\n"
    "Service=%s\n"
    "TriggerLimitIntervalSec=0\n";

// The service unit's only variable part is the program's path; everything else is fixed:
// - Documentation: the program's manual page, installed by the package.
// - Wants= and After= the sockets: every start of the service, the automatic restarts too, first starts a
//   socket that is not listening (one that failed because another program held its port), and the service
//   receives the descriptors of those that listen (systemd hands a service those of the socket units that
//   start it). Not Requires=: a failed socket would leave the service dead with nothing to start it again,
//   while the program, started with --from-socket-unit, serves only on handed sockets and without the
//   control socket ends with an error, to be restarted (and to try the socket again) until the port is free.
//   Stopping a socket leaves the service running; `zelto-service stop` stops all three.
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
    "Wants=%s %s\n"
    "After=network.target %s %s\n"
    "StartLimitIntervalSec=0\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=%s run %s\n"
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

std::string ProfilingSocketUnitName(const ServiceDescription& service) {
  return service.name + "-profiling.socket";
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
  const std::string profiling = ProfilingSocketUnitName(service);
  return ServiceUnits{
      mark + common::Sprintf(kSocketTemplate, service.description),
      mark + common::Sprintf(kProfilingSocketTemplate, service.description, UnitName(service)),
      mark + common::Sprintf(kServiceTemplate, service.description, socket, profiling, socket, profiling,
                             QuoteExecPath(path), kFromSocketUnitArgument, service.name),
  };
}

}  // namespace zelto::cmd
