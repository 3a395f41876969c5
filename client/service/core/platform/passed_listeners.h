// Listening sockets the service manager opened for the service and handed to it at start (socket activation):
// it holds the service's ports from boot and across the service's restarts, so no other process can take them
// while the service is not running. The service serves on these and binds its own only for a port it was not
// handed one for (a copy run by hand, a system without a service manager), unless its unit tells it to serve
// only on handed sockets (OwnListeners::kNone).
//
//   platform::PassedListeners passed(platform::TakePassedFds(), {control_address, profiling_address});
//   if (std::optional<int> fd = passed.Take(control_address)) ... serve on *fd ...
//
// Which socket serves what is told by the address it is bound to, not by its name: one socket unit holds both
// ports, so both carry the same name.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelto::platform {

// The handover as the service manager describes it in the environment: LISTEN_PID names the process the
// sockets are meant for, LISTEN_FDS counts them from `first_fd` on, LISTEN_FDNAMES (optional) names them,
// separated by ':'.
struct ListenEnvironment {
  std::optional<std::string> listen_pid;
  std::optional<std::string> listen_fds;
  std::optional<std::string> listen_fdnames;
  pid_t self = 0;
  int first_fd = 3;
};

// A descriptor handed over, with the name the service manager gave it (empty when it gave none).
struct PassedFd {
  int fd = -1;
  std::string name;
};

// The descriptors `environment` hands to `self`; none when the variables are missing, malformed, or meant for
// another process (a parent's, inherited).
std::vector<PassedFd> PassedFds(const ListenEnvironment& environment);

// PassedFds of this process's environment. Removes the variables, so that a program the service starts does
// not take the sockets for its own, and marks the descriptors close-on-exec. Changes the environment: call it
// once, before any thread starts.
std::vector<PassedFd> TakePassedFds();

// Whether the servers bind their own listener for an address no socket was handed over for.
enum class OwnListeners { kAllowed, kNone };

// The handed-over sockets sorted by the address they listen on. Owns those not yet taken and closes them when
// it goes.
class PassedListeners {
 public:
  PassedListeners() = default;
  // Keeps each descriptor that is a listening TCP socket bound to one of `addresses` (the first one for an
  // address); closes every other with a warning that says why.
  PassedListeners(const std::vector<PassedFd>& fds,
                  const std::vector<boost::asio::ip::tcp::endpoint>& addresses,
                  OwnListeners own = OwnListeners::kAllowed);
  ~PassedListeners();
  PassedListeners(PassedListeners&& other) noexcept;
  PassedListeners& operator=(PassedListeners&& other) noexcept;
  PassedListeners(const PassedListeners&) = delete;
  PassedListeners& operator=(const PassedListeners&) = delete;

  // The socket listening on `address`, from now on the caller's to close; none when none was handed over.
  std::optional<int> Take(const boost::asio::ip::tcp::endpoint& address);
  // Whether a socket listening on `address` was handed over and not taken yet.
  bool Holds(const boost::asio::ip::tcp::endpoint& address) const { return kept_.contains(address); }
  // Whether a server may listen on its own where no socket was handed over.
  bool OwnListenersAllowed() const { return own_ == OwnListeners::kAllowed; }

 private:
  void CloseAll();

  std::map<boost::asio::ip::tcp::endpoint, int> kept_;
  OwnListeners own_ = OwnListeners::kAllowed;
};

}  // namespace zelto::platform
