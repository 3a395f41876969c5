/*
 * Takes over the listening sockets a service manager hands this process through LISTEN_PID,
 * LISTEN_FDS and LISTEN_FDNAMES, and sorts them among the service's own addresses. PassedFds works
 * on the variables as given, and TakePassedFds reads them from the environment. TakePassedFds also
 * removes them so child processes never see them, and marks each descriptor close-on-exec.
 * PassedListeners then inspects every descriptor: the first listening TCP socket on each wanted
 * address is kept, and every other one is logged and closed. Take hands a kept descriptor to its
 * caller, who owns it from then on; whatever is still kept is closed by CloseAll on destruction or
 * move assignment.
 */
#include "client/service/core/platform/passed_listeners.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "client/service/log/log.h"

namespace zelto::platform {

using boost::asio::ip::tcp;

namespace {

// Names of the socket hand-over variables; TakePassedFds reads each once and then removes it.
constexpr const char* kListenPid = "LISTEN_PID";
constexpr const char* kListenFds = "LISTEN_FDS";
constexpr const char* kListenFdNames = "LISTEN_FDNAMES";

// A whole decimal number, nothing before or after it.
std::optional<long long> Decimal(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// Always answers at least one part, empties kept by position: "a::b" gives {"a", "", "b"}, ""
// gives {""}, "a:" gives {"a", ""}. On the last part, colon is npos, so substr takes the rest.
std::vector<std::string> SplitNames(const std::string& names) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  for (;;) {
    const auto colon = names.find(':', start);
    parts.push_back(names.substr(start, colon - start));
    if (colon == std::string::npos) return parts;
    start = colon + 1;
  }
}

std::optional<std::string> Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// ok reports whether getsockopt succeeded; on failure the answer is 0, so callers must check ok,
// not the value.
int IntOption(int fd, int level, int option, bool& ok) {
  int value = 0;
  socklen_t size = sizeof(value);
  ok = ::getsockopt(fd, level, option, &value, &size) == 0;
  return value;
}

// The address `fd` listens on, or why it cannot serve the service's HTTP.
struct Inspection {
  std::optional<tcp::endpoint> listening;
  std::string unfit;
};

// The checks run cheapest first: getsockname fails on anything that is not a socket, SO_PROTOCOL
// is asked only if SO_TYPE succeeded, and SO_ACCEPTCONN is 1 only after listen() was called.
Inspection Inspect(int fd) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    return {std::nullopt, std::string("is not a socket: ") + std::strerror(errno)};
  }
  bool ok = false;
  const int type = IntOption(fd, SOL_SOCKET, SO_TYPE, ok);
  const int protocol = ok ? IntOption(fd, SOL_SOCKET, SO_PROTOCOL, ok) : 0;
  if (!ok || (address.ss_family != AF_INET && address.ss_family != AF_INET6) || type != SOCK_STREAM ||
      protocol != IPPROTO_TCP) {
    return {std::nullopt, "is not a TCP socket"};
  }
  if (IntOption(fd, SOL_SOCKET, SO_ACCEPTCONN, ok) != 1 || !ok) return {std::nullopt, "is not listening"};
  tcp::endpoint endpoint;
  // The size check guards the memcpy into the endpoint's fixed storage; resize then records the
  // real length, which selects IPv4 or IPv6.
  if (size > endpoint.capacity()) return {std::nullopt, "has an address too long for TCP"};
  std::memcpy(endpoint.data(), &address, size);
  endpoint.resize(size);
  return {endpoint, ""};
}

std::string Describe(const PassedFd& passed) {
  return std::to_string(passed.fd) + (passed.name.empty() ? "" : " (" + passed.name + ")");
}

std::string Text(const tcp::endpoint& endpoint) {
  std::string host = endpoint.address().to_string();
  if (endpoint.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// All or nothing. LISTEN_PID must equal self, and LISTEN_FDS must be between 1 and INT_MAX -
// first_fd, so first_fd + i cannot overflow. Example: first_fd 3, LISTEN_FDS "2", names
// "control:profiling" gives {3, "control"} and {4, "profiling"}; with names "control" alone, both
// names are empty.
std::vector<PassedFd> PassedFds(const ListenEnvironment& environment) {
  const auto pid = Decimal(environment.listen_pid);
  const auto count = Decimal(environment.listen_fds);
  if (!pid || *pid != environment.self || !count || *count <= 0 ||
      *count > static_cast<long long>(INT_MAX) - environment.first_fd) {
    return {};
  }
  std::vector<std::string> names;
  if (environment.listen_fdnames) names = SplitNames(*environment.listen_fdnames);
  // Names that do not match the descriptors one to one say nothing about any of them.
  if (names.size() != static_cast<std::size_t>(*count)) names.assign(static_cast<std::size_t>(*count), "");
  std::vector<PassedFd> fds;
  for (int i = 0; i < static_cast<int>(*count); ++i) fds.push_back({environment.first_fd + i, names[i]});
  return fds;
}

// The variables are removed even when they named another process or were malformed, so no child
// inherits a hand-over. FD_CLOEXEC keeps programs this process later executes from inheriting the
// sockets.
std::vector<PassedFd> TakePassedFds() {
  std::vector<PassedFd> fds = PassedFds({.listen_pid = Variable(kListenPid),
                                         .listen_fds = Variable(kListenFds),
                                         .listen_fdnames = Variable(kListenFdNames),
                                         .self = ::getpid()});
  ::unsetenv(kListenPid);
  ::unsetenv(kListenFds);
  ::unsetenv(kListenFdNames);
  for (const PassedFd& passed : fds) {
    if (const int flags = ::fcntl(passed.fd, F_GETFD); flags >= 0)
      ::fcntl(passed.fd, F_SETFD, flags | FD_CLOEXEC);
  }
  return fds;
}

PassedListeners::PassedListeners(const std::vector<PassedFd>& fds,
                                 const std::vector<tcp::endpoint>& addresses, OwnListeners own)
    : own_(own) {
  // Every descriptor ends either in kept_ or closed. A second socket on an address already kept is
  // closed, so each address maps to one descriptor.
  for (const PassedFd& passed : fds) {
    Inspection inspection = Inspect(passed.fd);
    if (inspection.listening) {
      const tcp::endpoint& listening = *inspection.listening;
      if (std::find(addresses.begin(), addresses.end(), listening) == addresses.end()) {
        inspection.unfit = "listens on " + Text(listening) + ", where the service serves nothing";
      } else if (kept_.contains(listening)) {
        inspection.unfit = "listens on " + Text(listening) + ", as an earlier one does";
      } else {
        log::Info("[daemon] Passed socket %s listens on %s", Describe(passed), Text(listening));
        kept_.emplace(listening, passed.fd);
        continue;
      }
    }
    log::Warn("[daemon] Passed socket %s %s: closed", Describe(passed), inspection.unfit);
    ::close(passed.fd);
  }
}

PassedListeners::~PassedListeners() {
  CloseAll();
}

// The moved-from map is cleared explicitly, leaving its destructor nothing to close.
PassedListeners::PassedListeners(PassedListeners&& other) noexcept
    : kept_(std::move(other.kept_)), own_(other.own_) {
  other.kept_.clear();
}

// CloseAll runs first so the sockets this object held are not leaked when the other's replace
// them.
PassedListeners& PassedListeners::operator=(PassedListeners&& other) noexcept {
  if (this != &other) {
    CloseAll();
    kept_ = std::move(other.kept_);
    own_ = other.own_;
    other.kept_.clear();
  }
  return *this;
}

// Erasing hands ownership to the caller: CloseAll will not close it, and a second Take for the
// same address answers nullopt.
std::optional<int> PassedListeners::Take(const tcp::endpoint& address) {
  const auto found = kept_.find(address);
  if (found == kept_.end()) return std::nullopt;
  const int fd = found->second;
  kept_.erase(found);
  return fd;
}

void PassedListeners::CloseAll() {
  for (const auto& [address, fd] : kept_) ::close(fd);
  kept_.clear();
}

}  // namespace zelto::platform
