/*
 * Counts consecutive UDP creation failures and, at the threshold, refuses attempts for a while
 * apart from a limited number of probes; all state changes happen under one mutex.
 */
#include "client/service/core/network/tun/dispatch/udp_breaker.h"

#include "client/service/common/owned.h"
#include "client/service/log/log.h"

namespace zelto::tun {

bool udpCircuitBreaker::allow() {
  std::lock_guard lock(mu_);
  // While open, the first kMaxHalfOpenProbes calls pass and the rest fail until openUntil; once it
  // has passed, the probe count resets.
  if (now_() < openUntil) {
    if (halfOpenProbes.load() >= kMaxHalfOpenProbes) return false;
    halfOpenProbes.fetch_add(1);
    return true;
  }
  halfOpenProbes.store(0);
  return true;
}

void udpCircuitBreaker::recordSuccess() {
  std::lock_guard lock(mu_);
  consecutiveErrors = 0;
  openUntil = {};
}

void udpCircuitBreaker::recordError() {
  std::lock_guard lock(mu_);
  const auto now = now_();
  // The first failure always starts a new count: the zero time lies far in the past.
  if (lastErrorTime == Clock::time_point{} || now - lastErrorTime > kErrorWindow) consecutiveErrors = 0;
  ++consecutiveErrors;
  lastErrorTime = now;
  // Each further error at or above the threshold pushes openUntil out again: a fifth error at time
  // t opens it until t plus 3 s.
  if (consecutiveErrors >= kOpenThreshold) {
    openUntil = now + kOpenFor;
    log::Warn("[udp-breaker] Circuit breaker opened: consecutiveErrors=%d, duration=%v", consecutiveErrors,
              std::chrono::duration_cast<std::chrono::nanoseconds>(kOpenFor));
  }
}

udpCircuitBreaker& GlobalUdpBreaker() {
  return common::Owned<udpCircuitBreaker>::Get();
}

}  // namespace zelto::tun
