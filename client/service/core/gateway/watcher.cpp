/*
 * Runs the network-change watcher as coroutines and timer waits on one strand. loop starts an
 * address listener and a route listener, records a baseline interface, then runs one Forward per
 * listener. Each signal re-arms a shared debounce timer, and its expiry runs handleNetworkChange.
 * That compares a fresh primary interface with the remembered one and posts the callback through
 * the runner. If a listener cannot start, a polling loop takes over. Stop marks stopping, stops
 * listeners, cancels timers on the strand and waits for the count of live tasks to reach zero
 * before stopping the runner.
 */
#include "client/service/core/gateway/watcher.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "client/service/core/gateway/primary_interface.h"
#include "client/service/log/log.h"

namespace zelto::gateway {
namespace {

namespace asio = boost::asio;
using platform::ChangeNotification;

// Address changes first, then route changes; the loop relies on this order.
constexpr ChangeNotification kListenedChanges[] = {ChangeNotification::NotifyAddrChange,
                                                   ChangeNotification::NotifyRouteChange};

const char* ListenerCall(ChangeNotification which) {
  return which == ChangeNotification::NotifyAddrChange ? "windows.WaitForAddressChange()"
                                                       : "windows.WaitForRouteChange()";
}

const char* ListenerName(ChangeNotification which) {
  return which == ChangeNotification::NotifyAddrChange ? "address" : "route";
}

// Whether the uplink's IPv6 addresses moved: one it had is gone while another is there. Sockets bound to
// the gone one are dead. An address added beside the old ones, or a moment with none (the new one still
// in duplicate detection), is no move.
bool IPv6Moved(const std::vector<std::string>& before, const std::vector<std::string>& now) {
  // Before {a,b} and now {} gives false; before {a} and now {a,c} gives false; before {a} and now
  // {c} gives true.
  if (now.empty()) return false;
  return std::ranges::any_of(
      before, [&now](const std::string& address) { return std::ranges::find(now, address) == now.end(); });
}

std::string Joined(const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& address : addresses) text += (text.empty() ? "" : ",") + address;
  return text;
}

// The channel ends when its listener stops or fails; any other completion is a change signal.
bool ChannelEnded(const boost::system::error_code& ec) {
  // A closed or cancelled channel, or an aborted wait, ends the listener; success or any other
  // code is treated as a change.
  return ec == asio::experimental::error::channel_closed ||
         ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted;
}

}  // namespace

// threads.blocking is dereferenced, so it must be non-null. There is one restart timer per entry
// of kListenedChanges, index 0 for address and 1 for route, matching Forward's lookup.
Watcher::Watcher(std::shared_ptr<NetworkSystem> system, WatcherThreads threads, WatcherTimings timings)
    : system_(std::move(system)),
      timings_(timings),
      runner_(*threads.blocking),
      network_(std::move(threads.network)),
      strand_(asio::make_strand(network_)),
      debounceTimer(strand_),
      poll_timer_(strand_) {
  for (std::size_t i = 0; i < std::size(kListenedChanges); ++i) {
    restart_timers_.push_back(std::make_unique<asio::steady_timer>(strand_));
  }
}

Watcher::~Watcher() {
  Stop();
}

// TaskStarted comes before co_spawn so that a racing Stop waits for loop. The completion handler
// also calls MarkReady, so ready.wait() returns even when loop throws or ends before marking
// ready.
void Watcher::Start() {
  std::future<void> ready = ready_.get_future();
  TaskStarted();
  asio::co_spawn(strand_, loop(), [this](const std::exception_ptr& failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        log::Error("[gateway-win] watcher task failed: %s", e.what());
      }
    }
    MarkReady();
    TaskEnded();
  });
  ready.wait();
}

void Watcher::Stop() {
  std::vector<std::shared_ptr<platform::ChangeListener>> listeners;
  {
    std::lock_guard lock(listeners_mu_);
    // A second Stop, such as the destructor's after an explicit one, returns at once.
    if (stopping_) return;
    stopping_ = true;
    // The list is swapped out under the lock that StartListener also checks stopping_ under, so no
    // listener can be added after this. Stopping a listener closes its channel, which ends that
    // Forward's receive.
    listeners.swap(listeners_);
  }
  for (const auto& listener : listeners) listener->Stop();
  // Timers armed before the stop was seen; a task that looks later sees it and ends.
  TaskStarted();
  asio::post(strand_, [this] {
    debounceTimer.cancel();
    poll_timer_.cancel();
    for (const auto& timer : restart_timers_) timer->cancel();
    TaskEnded();
  });
  {
    std::unique_lock lock(listeners_mu_);
    tasks_ended_.wait(lock, [this] { return tasks_ == 0; });
  }
  // The runner stops last, once no counted task is left that could post a callback.
  runner_.Stop();
}

void Watcher::TaskStarted() {
  std::lock_guard lock(listeners_mu_);
  ++tasks_;
}

void Watcher::TaskEnded() {
  std::lock_guard lock(listeners_mu_);
  if (--tasks_ == 0) tasks_ended_.notify_all();
}

bool Watcher::Stopping() {
  std::lock_guard lock(listeners_mu_);
  return stopping_;
}

// The interface is read fresh and does not update the remembered state that handleNetworkChange
// compares against.
std::optional<Interface> Watcher::Watch(Callback next) {
  {
    std::unique_lock lock(mu);
    callback = std::move(next);
  }
  log::Debug("[gateway-win] Registered network change callback");
  log::Debug("[gateway-win] Getting current primary interface");
  std::optional<Interface> primary = GetPrimaryInterface(*system_);
  log::Debug("[gateway-win] GetPrimaryInterface returned: %+v", primary);
  if (!primary || isOurVPNDevice(primary->Name)) {
    log::Debug("[gateway-win] Watch returning nil (no valid interface or VPN device)");
    return std::nullopt;
  }
  log::Debug("[gateway-win] Returning current interface: name=%s, ip=%s, gateway=%s", primary->Name,
             primary->IP, primary->Gateway);
  return primary;
}

void Watcher::MarkReady() {
  // call_once lets both loop and Start's completion handler mark ready; a second set_value on a
  // promise would throw.
  std::call_once(ready_once_, [this] { ready_.set_value(); });
}

common::Result<std::shared_ptr<platform::ChangeListener>> Watcher::StartListener(ChangeNotification which) {
  std::lock_guard lock(listeners_mu_);
  // A failure here also makes Forward retry again after another pause.
  if (stopping_) return common::Error("watcher stopped");
  log::Debug("[gateway-win] Calling %s", ListenerCall(which));
  auto listener = system_->Listen(network_, which);
  log::Debug("[gateway-win] %s returned, err=%v", ListenerCall(which),
             listener ? nullptr : &listener.error());
  // The listener is recorded so Stop can stop it.
  if (listener) listeners_.push_back(*listener);
  return listener;
}

void Watcher::ForgetListener(const std::shared_ptr<platform::ChangeListener>& ended) {
  std::lock_guard lock(listeners_mu_);
  // Removal goes by pointer equality, once a replacement has been recorded.
  std::erase(listeners_, ended);
}

asio::awaitable<void> Watcher::loop() {
  log::Debug("[gateway-win] loop started, initializing network change monitoring");
  std::vector<std::shared_ptr<platform::ChangeListener>> started;
  // started[0] is the address listener and started[1] the route listener; the spawns below index
  // them that way.
  for (ChangeNotification which : kListenedChanges) {
    auto listener = StartListener(which);
    if (!listener) {
      log::Debug("[gateway-win] Failed to start %s change listener: %v, falling back to polling mode",
                 ListenerName(which), listener.error());
      co_await loopWithPolling();
      co_return;
    }
    started.push_back(*listener);
  }
  log::Info("[gateway-win] Using event-driven mode to monitor network changes (debounce=%v)",
            timings_.debounce);

  // The listeners start before this read, so a change after it still produces a signal. With no
  // baseline, gateway_ and ip_ stay empty and index_ stays 0, so the first interface found is
  // reported.
  const std::optional<Interface> baseline = GetPrimaryInterface(*system_);
  if (baseline) {
    gateway_ = baseline->Gateway;
    index_ = baseline->Index;
    ip_ = baseline->IP;
    ipv6_ = baseline->IPv6;
  }
  networkAvailable.store(baseline.has_value());
  MarkReady();

  // The address forwarder is a separately counted task; the route forwarder runs inside loop,
  // which Start already counts.
  TaskStarted();
  asio::co_spawn(strand_, Forward(ChangeNotification::NotifyAddrChange, started[0]),
                 [this](const std::exception_ptr&) { TaskEnded(); });
  co_await Forward(ChangeNotification::NotifyRouteChange, started[1]);
}

asio::awaitable<void> Watcher::loopWithPolling() {
  log::Debug("[gateway-win] Using polling mode to monitor network changes");
  // Only the availability flag is set here; the remembered interface is left empty.
  networkAvailable.store(GetPrimaryInterface(*system_).has_value());
  MarkReady();
  // The remembered interface starts empty, so the first pass that finds one reports it.
  for (;;) {
    if (Stopping()) co_return;
    poll_timer_.expires_after(timings_.polling_period);
    auto [ec] = co_await poll_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    // A wait cancelled by Stop ends polling.
    if (ec) co_return;
    // Each poll runs the comparison directly, without a debounce.
    handleNetworkChange();
  }
}

asio::awaitable<void> Watcher::Forward(ChangeNotification which,
                                       std::shared_ptr<platform::ChangeListener> listener) {
  // Index 0 is the address timer and 1 the route timer, following kListenedChanges.
  asio::steady_timer& pause = *restart_timers_[which == ChangeNotification::NotifyAddrChange ? 0 : 1];
  for (;;) {
    auto [ec] = co_await listener->Signals().async_receive(asio::as_tuple(asio::use_awaitable));
    if (!ChannelEnded(ec)) {
      if (which == ChangeNotification::NotifyRouteChange) {
        log::Trace("[gateway-win] Route table change detected, starting debounce timer");
      } else {
        log::Trace("[gateway-win] Network address change detected, starting debounce timer");
      }
      scheduleDebounce();
      continue;
    }
    // The listener ended without being asked to: start a new one after a pause.
    for (;;) {
      // Checking before each pause makes a listener closed by Stop end this coroutine rather than
      // restart it.
      if (Stopping()) co_return;
      log::Warn("[gateway-win] %s change listener ended: %v, restarting in %v", ListenerName(which),
                ec.message(), timings_.listener_restart);
      pause.expires_after(timings_.listener_restart);
      auto [waited] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited) co_return;
      auto restarted = StartListener(which);
      if (restarted) {
        // The ended listener is dropped only once a replacement started; after a failed start the
        // loop pauses listener_restart again and retries.
        ForgetListener(listener);
        listener = *restarted;
        break;
      }
    }
  }
}

// For example, with an 800 ms debounce, signals at 0, 300 and 500 ms give one pass at 1300 ms.
void Watcher::scheduleDebounce() {
  // Re-arming cancels the pending wait, so only the last signal of a burst leads to a pass.
  if (Stopping()) return;
  debounceTimer.expires_after(timings_.debounce);
  // Every wait is counted, including one later cancelled by re-arming; its handler sees an error
  // and only calls TaskEnded.
  TaskStarted();
  debounceTimer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) {
      log::Debug("[gateway-win] Debounce timer triggered, processing network change");
      handleNetworkChange();
    }
    TaskEnded();
  });
}

void Watcher::handleNetworkChange() {
  const std::optional<Interface> primary = GetPrimaryInterface(*system_);
  // The remembered interface is kept, so coming back to the same uplink afterwards is no change.
  if (!primary) {
    networkAvailable.store(false);
    log::Trace("[gateway-win] Network temporarily unavailable (no valid gateway), ignoring event");
    return;
  }
  networkAvailable.store(true);
  // A VPN primary counts as available but leaves the remembered interface untouched.
  if (isOurVPNDevice(primary->Name)) {
    log::Trace("[gateway-win] Ignoring VPN device change: %s", primary->Name);
    return;
  }
  // A new address on the same uplink and gateway (a new lease) counts too: sockets bound to the old one
  // are dead. An adapter that shows no address for a moment does not.
  const bool new_address = !primary->IP.empty() && primary->IP != ip_;
  const bool new_ipv6 = IPv6Moved(ipv6_, primary->IPv6);
  if (primary->Gateway == gateway_ && primary->Index == index_ && !new_address && !new_ipv6) {
    if (!primary->IPv6.empty()) ipv6_ = primary->IPv6;  // one added beside the old ones
    return;
  }
  log::Debug("[gateway-win] Network changed: name=%s, gateway=%s->%s, interfaceIndex=%d->%d", primary->Name,
             gateway_, primary->Gateway, index_, primary->Index);
  if (new_address) log::Debug("[gateway-win] Primary address changed: %s->%s", ip_, primary->IP);
  if (new_ipv6) {
    log::Debug("[gateway-win] Primary IPv6 addresses changed: %s->%s", Joined(ipv6_), Joined(primary->IPv6));
  }
  gateway_ = primary->Gateway;
  index_ = primary->Index;
  // An empty IP or IPv6 list leaves the old value, so a moment without addresses does not later
  // count as a new address.
  if (!primary->IP.empty()) ip_ = primary->IP;
  if (!primary->IPv6.empty()) ipv6_ = primary->IPv6;

  Callback current;
  {
    std::shared_lock lock(mu);
    current = callback;
  }
  // With no callback registered, the change is still remembered and is not reported to a callback
  // set later.
  if (!current) return;
  // A false from Post is only logged, as the runner still busy with an earlier call.
  if (!runner_.Post(std::move(current), *primary)) {
    log::Debug("[gateway-win] Previous callback still running, will call again with the latest interface");
  }
}

}  // namespace zelto::gateway
