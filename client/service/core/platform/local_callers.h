// Who may use the service's loopback interfaces (the control interface and the profiling pages). The service
// runs as root and acts for whoever calls, so it serves root, its own user and the people at this machine;
// every other local account (nobody, system and service users, sandboxes) is refused. The caller's user is
// the kernel's owner of the connecting socket, never anything the caller says.
//
//   platform::LocalCallers callers({.log_tag = "[HTTP]"});
//   settings.admit_connection = callers.AsCheck();   // once per accepted connection
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "client/service/log/line_budget.h"

namespace zelto::platform {

// Whether `uid` belongs to a person at this machine.
using SessionLookup = std::function<bool(uid_t uid)>;

// Users with a logind session of a person (class "user"); where logind does not run (asked at every call: the
// service may start before it), the human accounts of /etc/login.defs, read here once.
SessionLookup LoginSessions();

class LocalCallers {
 public:
  using Check = std::function<bool(const boost::asio::ip::tcp::endpoint& local,
                                   const boost::asio::ip::tcp::endpoint& peer)>;

  struct Options {
    std::string log_tag;  // opens the refusal's log line: "[HTTP]", "[pprof]"
    SessionLookup sessions = LoginSessions();
    bool serve_other_machines = false;  // router mode: callers on the network are served as before
    // Refusals are logged one by one up to this budget; past it they are counted, and each period's count
    // is logged in one line at the next refusal after the period (or when the last copy of this object ends).
    log::LineBudget::Options refusal_lines{};
  };

  explicit LocalCallers(Options options);

  // Whether the connection from `peer` to our `local` end may be served. A refusal is logged with the
  // caller's user id and address, nothing of what it sent, within the refusal budget. Asks the kernel without
  // waiting: fit for the network threads.
  bool Admit(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer) const;

  // Admit as a function for the HTTP server's settings; it holds a copy of this object.
  Check AsCheck() const;

 private:
  class RefusalLog;

  Options options_;
  std::shared_ptr<RefusalLog> refusals_;  // shared by the copies
};

}  // namespace zelto::platform
