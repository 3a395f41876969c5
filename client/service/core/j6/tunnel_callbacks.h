// The four process-wide slots through which the tunnel client reports to the VPN manager, and the test the
// proxy and the VPN manager apply to dial errors. Each slot holds one function or none; a callback that is
// not set when its event happens misses it for good.
//
//   SetAuthErrorCallback([](int status) { ... });      // at start-up
//   triggerAuthErrorCallback(401);                     // from a refused upgrade; runs on a thread of its own
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/connection_error.h"
#include "client/service/core/j6/multipath/multipath_state.h"

namespace zelto::j6 {

using AuthErrorCallback = std::function<void(int status)>;
using ConnectionErrorCallback = std::function<void(ErrorCategory category, const common::Error& error,
                                                   const std::string& address, int retries)>;
using AllAddrsFailedCallback = std::function<void(const std::vector<std::string>& addrs,
                                                  const common::Error& last_error, int total_tries)>;
// StateChangeCallback (multipath_state.h) has the signature of the fourth slot.

void SetAuthErrorCallback(AuthErrorCallback callback);
void SetConnectionErrorCallback(ConnectionErrorCallback callback);
void SetAllAddrsFailedCallback(AllAddrsFailedCallback callback);
void SetMultipathStateChangeCallback(StateChangeCallback callback);

// These three run the callback on a thread of their own, so they never wait for it.
void triggerAuthErrorCallback(int status);
void triggerConnectionErrorCallback(const ConnectionError& record);
void triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs, const common::Error& last_error,
                                   int total_tries);
// Runs the callback at once on the caller's thread (the dialer's event loop) and returns when it returns.
void triggerMultipathStateChangeCallback(MultipathState old_state, MultipathState new_state);

// The error values that ask the VPN manager to switch service, recognised by identity through any chain.
// Only kErrDialerNotInitialized is ever produced.
const common::Error& ErrNoDialersAvailable();
const common::Error& ErrAllDialersFailed();
const common::Error& ErrDialerNotInitialized();
bool IsSwitchServiceError(const common::Error* error);

}  // namespace zelto::j6
