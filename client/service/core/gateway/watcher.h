// The network-change watcher: listens for address and route-table changes, waits until a burst of them has
// settled (800 ms after the last), looks at the primary interface again and, when its gateway, index or
// address changed, hands the new interface to the registered callback. Its IPv6 addresses count too: one
// of them gone while another is there (a new prefix or lease) is a change. VPN and tunnel devices never
// count as a change. The service's watcher is in gateway.h; tests make their own on a fake system.
//
//   Watcher watcher(system, {network.executor(), &blocking});
//   watcher.Start();
//   watcher.Watch([](const Interface& primary) { /* move the bound dialer, reconnect */ });
//   bool online = watcher.NetworkAvailable();
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/service/core/gateway/callback_runner.h"
#include "client/service/core/gateway/interface.h"
#include "client/service/core/gateway/network_system.h"

namespace zelto::gateway {

struct WatcherTimings {
  std::chrono::milliseconds debounce{800};
  std::chrono::milliseconds polling_period{2000};    // only when a listener cannot start
  std::chrono::milliseconds listener_restart{5000};  // after a listener ended on its own
};

// Where the watcher runs: its listeners and timers on `network`, the callback on `blocking`. Both outlive it.
struct WatcherThreads {
  boost::asio::any_io_executor network;
  common::BlockingPool* blocking = nullptr;
};

class Watcher {
 public:
  Watcher(std::shared_ptr<NetworkSystem> system, WatcherThreads threads, WatcherTimings timings = {});
  ~Watcher();  // Stop
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the watcher task on the network pool and returns once its first look at the system has set the
  // network-available flag. Not from the network pool.
  void Start();
  // Ends the task, its listeners and its timers, waiting for each (a running callback included). Not from
  // the network pool.
  void Stop();

  // Replaces the callback and answers the current primary interface, or none when there is none or it is
  // a VPN or tunnel device.
  std::optional<Interface> Watch(Callback callback);

  // Whether the last look at the system found a primary interface (VPN devices count).
  bool NetworkAvailable() const { return networkAvailable.load(); }

 private:
  boost::asio::awaitable<void> loop();
  boost::asio::awaitable<void> loopWithPolling();
  boost::asio::awaitable<void> Forward(platform::ChangeNotification which,
                                       std::shared_ptr<platform::ChangeListener> listener);
  common::Result<std::shared_ptr<platform::ChangeListener>> StartListener(platform::ChangeNotification which);
  void ForgetListener(const std::shared_ptr<platform::ChangeListener>& ended);
  void scheduleDebounce();
  void handleNetworkChange();
  void MarkReady();
  void TaskStarted();
  void TaskEnded();
  // Whether Stop has begun; a task that sees it ends.
  bool Stopping();

  const std::shared_ptr<NetworkSystem> system_;
  const WatcherTimings timings_;

  std::shared_mutex mu;  // guards callback
  Callback callback;
  std::atomic<bool> networkAvailable{false};
  CallbackRunner runner_;

  const boost::asio::any_io_executor network_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;  // every task and timer of the watcher
  boost::asio::steady_timer debounceTimer;                    // touched on the strand only
  boost::asio::steady_timer poll_timer_;                      // touched on the strand only
  std::vector<std::unique_ptr<boost::asio::steady_timer>> restart_timers_;  // one per listened change
  std::promise<void> ready_;
  std::once_flag ready_once_;

  std::mutex listeners_mu_;  // guards listeners_, stopping_ and tasks_
  std::condition_variable tasks_ended_;
  std::vector<std::shared_ptr<platform::ChangeListener>> listeners_;
  bool stopping_ = false;
  int tasks_ = 0;  // coroutines and timer waits of the watcher still to end

  // The primary interface last seen; belongs to the watcher task.
  std::string gateway_;
  int index_ = 0;
  std::string ip_;
  std::vector<std::string> ipv6_;
};

}  // namespace zelto::gateway
