// How a tunnel reports on itself to its owner. Each proxy is made with its own events object
// (DialerOptions::events), and everything its dialer reports goes there and nowhere else, so the owner knows
// which tunnel a report is about.
//
//   DialerOptions options{.events = my_events};             // when the proxy is made
//   TunnelReporter reports(options.events);
//   reports.triggerAuthErrorCallback(401);                  // from a refused upgrade, on the dialer's loop
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/connection_error.h"
#include "client/service/core/j6/multipath/multipath_state.h"

namespace zelto::j6 {

class TunnelEvents {
 public:
  virtual ~TunnelEvents() = default;
  // The tunnel server refused the token with this HTTP status.
  virtual void OnAuthError(int status) = 0;
  // An address failed for good.
  virtual void OnConnectionError(ErrorCategory category, const common::Error& error,
                                 const std::string& address, int retries) = 0;
  // Every address of a session attempt failed; `last_error` may be null.
  virtual void OnAllAddrsFailed(const std::vector<std::string>& addresses, const common::Error* last_error,
                                int total_tries) = 0;
  // The multipath connection changed its health state. Called on the dialer's event loop, which waits.
  virtual void OnMultipathStateChange(MultipathState old_state, MultipathState new_state) = 0;
};

// The dialer's side: each report is logged and passed to the events object at once, on the caller's thread
// (the dialer's event loop or a dialling task), returning when it returns; an owner with slow work to do
// hands it to a thread of its own. Without an events object the reports go nowhere.
class TunnelReporter {
 public:
  explicit TunnelReporter(std::shared_ptr<TunnelEvents> events = nullptr) : events_(std::move(events)) {}

  void triggerAuthErrorCallback(int status) const;
  void triggerConnectionErrorCallback(const ConnectionError& record) const;
  void triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs, const common::Error& last_error,
                                     int total_tries) const;
  void triggerMultipathStateChangeCallback(MultipathState old_state, MultipathState new_state) const;

 private:
  std::shared_ptr<TunnelEvents> events_;
};

}  // namespace zelto::j6
