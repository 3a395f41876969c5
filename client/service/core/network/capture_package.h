// The traffic-capture package: the adapter, the stack on it, the relay engine and the dispatcher
// installed in it, and the default routes through the adapter. One per service, which builds it on a thread
// of the network namespace its flows leave from; the TUN provider forwards every operation to it.
//
//   TunCapturePackage capture;
//   capture.Start(proxy);     // dispatcher in the relay, adapter + stack up, routes through the adapter
//   capture.Pause();          // routes removed, adapter and stack stay
//   capture.Resume();         // routes back
//   capture.ChangeProxy(p2);  // later flows go through p2
//   capture.Stop();           // routes removed, stack and adapter gone, relay refuses again
//
// The flows run on the package's own io threads, or on the owner's executor when it hands one over
// (the service's network pool: a flow and the tunnel it goes through then wake each other without a
// thread switch).
//
// Start and Stop are serialised by the caller (the VPN manager's operation lock) and run on control
// threads; Pause, Resume, ChangeProxy and GetTUNInfo may come from any thread at any time.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/service/core/gateway/interface.h"
#include "client/service/core/network/tun/dispatch/relay.h"
#include "client/service/core/network/tun/dispatch/splited_proxy.h"
#include "client/service/core/network/tun/stack/flow.h"
#include "client/service/core/network/tun_provider.h"

namespace zelto::network {

inline constexpr char kVirtualIP[] = "198.18.0.1";
inline constexpr char kVirtualDNS[] = "198.18.0.2";

// The adapter with the stack on it (the process's TunCapture by default).
class CaptureDevice {
 public:
  virtual ~CaptureDevice() = default;
  // Opens the adapter and builds the stack on it; flows go to `handler` on `executor`. On failure nothing
  // stays open.
  virtual common::Status startTunDevice(const boost::asio::any_io_executor& executor,
                                        const std::shared_ptr<tun::FlowHandler>& handler) = 0;
  virtual void stopTunDevice() = 0;
  // The name asked for, or the one the adapter reported at the last start.
  virtual std::string DeviceName() const = 0;
};

// The route operations on the adapter (the machine's by default).
class CaptureRoutes {
 public:
  virtual ~CaptureRoutes() = default;
  virtual common::Status WaitForTunAdapter(std::string_view name) = 0;
  virtual common::Status setSystemDefaultRoute(std::string_view gateway, std::string_view device) = 0;
  virtual common::Status removeSystemDefaultRoute(std::string_view gateway, std::string_view device) = 0;
};

using DispatcherFactory =
    std::function<std::shared_ptr<tun::SplitedProxy>(std::shared_ptr<tun::TunnelProxy> proxy)>;

// What the package drives; an empty field takes the process's own.
struct CapturePackageDeps {
  std::unique_ptr<CaptureDevice> device;  // a TunCapture for "wintun777"
  std::shared_ptr<CaptureRoutes> routes;  // the service's route::SystemDefaultRoutes()
  DispatcherFactory new_dispatcher;       // tun::NewSplitedProxy with the process's rule set and DNS manager
  // Hands the relay engine its dialer (by default the package's relay); tests watch what it is given.
  std::function<void(std::shared_ptr<tun::FlowDialer>)> setRelayDialer;
  int threads = 2;  // of the package's own io_context the relay's and the stack's flows run on
  // The owner's executor to run the flows on instead. Its threads stay where the owner made them, so
  // the flows' outbound sockets belong to the owner's network namespace; the package starts no threads.
  std::optional<boost::asio::any_io_executor> executor;
  // Runs on a flow thread soon after a large drop in the number of live flows (tun::FlowDropWatch), for the
  // owner to give the memory they held back to the system; none by default.
  std::function<void()> after_flow_drop;
};

class TunCapturePackage final : public CapturePackage {
 public:
  explicit TunCapturePackage(CapturePackageDeps deps = {});
  // Stops a running capture, then the io threads. On the owner's executor it waits instead, at most
  // kFlowsEndWait, for the flows it started to end, so they never outlive what they use.
  ~TunCapturePackage() override;
  TunCapturePackage(const TunCapturePackage&) = delete;
  TunCapturePackage& operator=(const TunCapturePackage&) = delete;

  common::Status Start(std::shared_ptr<tun::TunnelProxy> proxy) override;
  common::Status Stop() override;
  common::Status Pause() override;
  common::Status Resume() override;
  common::Status ChangeProxy(std::shared_ptr<tun::TunnelProxy> proxy) override;
  bool IsPaused() override { return paused_.load(); }
  TUNInfo GetTUNInfo() override;

  // Flows the stack ended with the capture end within this; only one stuck on its outbound side waits it out.
  static constexpr std::chrono::seconds kFlowsEndWait{5};

  // The executor the relay's and the stack's flows run on (alive as long as the package).
  boost::asio::any_io_executor executor() const { return executor_; }
  const std::shared_ptr<tun::Relay>& relay() const { return relay_; }

 private:
  common::Status setProxy(std::shared_ptr<tun::TunnelProxy> proxy);
  void clearProxy();
  // The io threads open the flows' outbound sockets, which belong to the threads' network namespace: they
  // are started in the caller's, and started again there when a Start comes from another one (tests that
  // give each capture a namespace of its own). None of this happens on the owner's executor.
  void StartThreads();
  void StopThreads();
  void FollowCallerNamespace();

  const std::unique_ptr<boost::asio::io_context> own_io_;  // none on the owner's executor
  const boost::asio::any_io_executor executor_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::optional<std::string> threads_namespace_;  // as /proc/thread-self/ns/net names it
  const std::shared_ptr<tun::Relay> relay_;
  CapturePackageDeps deps_;

  std::mutex mu_;  // the package lock: the dispatcher slot only
  std::shared_ptr<tun::SplitedProxy> dispatcher_;

  // Held over the paused flag and every route change of Start, Stop, Pause and Resume, so the routes
  // always agree with the flags.
  std::mutex route_mu_;
  std::atomic<bool> running_{false};
  std::atomic<bool> paused_{false};
};

// Start-up: logs the primary interface the route manager starts with (the machine's, or `primary`).
void initRouteManager();
void initRouteManager(const std::optional<gateway::Interface>& primary);

}  // namespace zelto::network
