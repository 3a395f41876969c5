#include "client/service/core/j6/tunnel_callbacks.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "client/service/log/log.h"

namespace zelto::j6 {
namespace {

template <class Callback>
struct Slot {
  std::shared_mutex mu;
  Callback callback;

  void Set(Callback next) {
    std::unique_lock lock(mu);
    callback = std::move(next);
  }
  Callback Get() {
    std::shared_lock lock(mu);
    return callback;
  }
};

// One slot per callback type (the four types differ).
template <class Callback>
Slot<Callback>& TheSlot() {
  static Slot<Callback> slot;
  return slot;
}

// A wrapped error is kept as a copy, so identity is the sentinel's text on an error without cause (as
// IsEndOfStream does).
bool IsSentinel(const common::Error& e, const common::Error& sentinel) {
  return e.Cause() == nullptr && e.Message() == sentinel.Message();
}

}  // namespace

void SetAuthErrorCallback(AuthErrorCallback callback) {
  TheSlot<AuthErrorCallback>().Set(std::move(callback));
  log::Debug("[j6] Auth error callback registered");
}

void SetConnectionErrorCallback(ConnectionErrorCallback callback) {
  TheSlot<ConnectionErrorCallback>().Set(std::move(callback));
  log::Debug("[j6] Connection error callback registered");
}

void SetAllAddrsFailedCallback(AllAddrsFailedCallback callback) {
  TheSlot<AllAddrsFailedCallback>().Set(std::move(callback));
  log::Debug("[j6] All addrs failed callback registered");
}

void SetMultipathStateChangeCallback(StateChangeCallback callback) {
  TheSlot<StateChangeCallback>().Set(std::move(callback));
  log::Debug("[j6] Multipath state change callback registered");
}

void triggerAuthErrorCallback(int status) {
  auto callback = TheSlot<AuthErrorCallback>().Get();
  if (!callback) {
    log::Warn("[j6] Auth error callback not set, status %d ignored", status);
    return;
  }
  log::Debug("[j6] Triggering auth error callback for status %d", status);
  callback(status);
}

void triggerConnectionErrorCallback(const ConnectionError& record) {
  auto callback = TheSlot<ConnectionErrorCallback>().Get();
  if (!callback) return;
  log::Debug("[j6] Triggering connection error callback: category=%s, address=%s, retries=%d",
             ToString(record.Category), record.Address, record.Retries);
  callback(record.Category, record.Err, record.Address, record.Retries);
}

void triggerAllAddrsFailedCallback(const std::vector<std::string>& addrs, const common::Error& last_error,
                                   int total_tries) {
  auto callback = TheSlot<AllAddrsFailedCallback>().Get();
  if (!callback) return;
  log::Debug("[j6] Triggering all addrs failed callback: addrs=%d, totalTries=%d", addrs.size(), total_tries);
  callback(addrs, last_error, total_tries);
}

void triggerMultipathStateChangeCallback(MultipathState old_state, MultipathState new_state) {
  auto callback = TheSlot<StateChangeCallback>().Get();
  if (!callback) return;
  log::Debug("[j6] Triggering multipath state change callback: %v -> %v", ToString(old_state),
             ToString(new_state));
  callback(old_state, new_state);
}

const common::Error& ErrNoDialersAvailable() {
  static const common::Error error("no dialers available");
  return error;
}

const common::Error& ErrAllDialersFailed() {
  static const common::Error error("all dialers failed, no healthy dialer available");
  return error;
}

const common::Error& ErrDialerNotInitialized() {
  static const common::Error error("dialer not initialized");
  return error;
}

bool IsSwitchServiceError(const common::Error* error) {
  if (error == nullptr) return false;
  return error->AnyInChain([](const common::Error& e) {
    return IsSentinel(e, ErrNoDialersAvailable()) || IsSentinel(e, ErrAllDialersFailed()) ||
           IsSentinel(e, ErrDialerNotInitialized());
  });
}

}  // namespace zelto::j6
