/*
 * Builds the traffic-capture package: empty dependencies are filled with the process's own device,
 * routes, dispatcher factory and relay-dialer setter, and the package then drives them through
 * Start, Stop, Pause and Resume. Start installs a dispatcher as the relay's dialer, starts the
 * device, waits for its adapter, then routes the default path through it to kVirtualIP; a failing
 * step undoes the earlier ones. running_ and paused_ are written only under route_mu_, together
 * with the route call that matches them, while mu_ guards the dispatcher slot alone. Without an
 * owner's executor the package runs its own io_context on threads that move to the namespace of
 * the thread calling Start.
 */
#include "client/service/core/network/capture_package.h"

#include <pthread.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "client/service/core/gateway/gateway.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "client/service/core/route/default_routes.h"
#include "client/service/log/log.h"

namespace zelto::network {
namespace {

// Forwards each call to the one TunCapture it owns, so the adapter and stack live exactly as long
// as the package's device.
class ProcessDevice final : public CaptureDevice {
 public:
  common::Status startTunDevice(const boost::asio::any_io_executor& executor,
                                const std::shared_ptr<tun::FlowHandler>& handler) override {
    return capture_.startTunDevice(executor, handler);
  }
  void stopTunDevice() override { capture_.stopTunDevice(); }
  std::string DeviceName() const override { return capture_.DeviceName(); }

 private:
  tun::TunCapture capture_;
};

// Holds no state of its own; each call goes through whatever route::SystemDefaultRoutes() returns
// at that moment.
class SystemRoutes final : public CaptureRoutes {
 public:
  common::Status WaitForTunAdapter(std::string_view name) override {
    return route::SystemDefaultRoutes().WaitForTunAdapter(name);
  }
  common::Status setSystemDefaultRoute(std::string_view gateway, std::string_view device) override {
    return route::SystemDefaultRoutes().setSystemDefaultRoute(gateway, device);
  }
  common::Status removeSystemDefaultRoute(std::string_view gateway, std::string_view device) override {
    return route::SystemDefaultRoutes().removeSystemDefaultRoute(gateway, device);
  }
};

// Only empty fields are replaced, so a test can swap any one dependency and keep the rest real;
// the relay must already exist because the default dialer setter captures it.
CapturePackageDeps WithDefaults(CapturePackageDeps deps, const std::shared_ptr<tun::Relay>& relay) {
  if (!deps.device) deps.device = std::make_unique<ProcessDevice>();
  if (!deps.routes) deps.routes = std::make_shared<SystemRoutes>();
  if (!deps.new_dispatcher) {
    deps.new_dispatcher = [](std::shared_ptr<tun::TunnelProxy> proxy) {
      return tun::NewSplitedProxy(std::move(proxy));
    };
  }
  if (!deps.setRelayDialer) {
    // The package owns the relay; a weak reference keeps the two from holding each other.
    deps.setRelayDialer = [weak = std::weak_ptr<tun::Relay>(relay)](std::shared_ptr<tun::FlowDialer> dialer) {
      if (auto held = weak.lock()) held->SetDialer(std::move(dialer));
    };
  }
  // A count of 0 or below becomes 1; with no thread calling run, nothing posted to own_io_ would
  // ever execute.
  if (deps.threads < 1) deps.threads = 1;
  return deps;
}

// The calling thread's network namespace ("net:[4026531840]"); none when it cannot be read.
std::optional<std::string> CurrentNamespace() {
  std::error_code error;
  // The error_code overload reports failure instead of throwing, so an unreadable /proc yields
  // nullopt.
  std::filesystem::path target = std::filesystem::read_symlink("/proc/thread-self/ns/net", error);
  if (error) return std::nullopt;
  return target.string();
}

}  // namespace

// Initialisation follows the header's member order: executor_ reads own_io_, relay_ needs
// executor_, and deps_ needs relay_; reordering those members breaks this chain.
TunCapturePackage::TunCapturePackage(CapturePackageDeps deps)
    : own_io_(deps.executor ? nullptr : std::make_unique<boost::asio::io_context>()),
      executor_(deps.executor ? *deps.executor : boost::asio::any_io_executor(own_io_->get_executor())),
      relay_(std::make_shared<tun::Relay>(executor_)),
      deps_(WithDefaults(std::move(deps), relay_)) {
  if (deps_.after_flow_drop) {
    relay_->SetDropWatch(std::make_shared<tun::FlowDropWatch>(executor_, tun::FlowDropWatch::Options{},
                                                              deps_.after_flow_drop));
  }
  // Runs after deps_ is set because it reads deps_.threads.
  StartThreads();
}

// The stopped stack has ended every flow's client side; their tasks end on the owner's executor.
TunCapturePackage::~TunCapturePackage() {
  (void)Stop();
  // Only on the owner's executor, whose threads outlive the package; with own_io_, StopThreads
  // below ends the threads itself. A timeout only logs and destruction goes on.
  if (!own_io_ && !relay_->WaitForFlows(kFlowsEndWait)) {
    log::Warn("[tun] Flows still running %d s after the capture's end", kFlowsEndWait.count());
  }
  StopThreads();
}

void TunCapturePackage::StartThreads() {
  if (!own_io_) return;
  threads_namespace_ = CurrentNamespace();
  // The work guard keeps run() from returning while the queue is empty; without it every thread
  // would exit at once.
  work_.emplace(own_io_->get_executor());
  for (int i = 0; i < deps_.threads; ++i) {
    threads_.emplace_back([this] {
      pthread_setname_np(pthread_self(), "capture-io");
      own_io_->run();
    });
  }
}

void TunCapturePackage::StopThreads() {
  if (!own_io_) return;
  // Dropping the guard and then stopping makes every run() return even with handlers still queued;
  // those handlers stay in own_io_.
  work_.reset();
  own_io_->stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

// Work queued meanwhile (flows of an earlier capture) waits and goes on on the new threads.
void TunCapturePackage::FollowCallerNamespace() {
  if (!own_io_) return;
  const std::optional<std::string> caller = CurrentNamespace();
  // An unreadable namespace or the same one keeps the current threads.
  if (!caller || caller == threads_namespace_) return;
  StopThreads();
  // After stop, run() returns at once until restart clears the stopped state.
  own_io_->restart();
  StartThreads();
}

common::Status TunCapturePackage::Start(std::shared_ptr<tun::TunnelProxy> proxy) {
  if (!proxy) {
    log::Error("[route-manager] Proxy cannot be nil");
    return common::Error("proxy cannot be nil");
  }
  // A second Start without Stop fails here before any device or route is touched.
  if (common::Status installed = setProxy(std::move(proxy)); !installed) return installed;
  // Moves the io threads before the device starts, so the flows' outbound sockets open in the
  // caller's namespace.
  FollowCallerNamespace();

  if (common::Status started = deps_.device->startTunDevice(executor_, relay_); !started) {
    log::Error("[route-manager] Failed to start TUN device: %v", started.error());
    // Each failure path undoes the completed steps in reverse: device first, then dispatcher.
    clearProxy();
    return started;
  }

  // Read after the start: the adapter may have reported another name.
  const std::string device = deps_.device->DeviceName();
  if (common::Status up = deps_.routes->WaitForTunAdapter(device); !up) {
    log::Error("[route-manager] TUN adapter wait timeout: %v", up.error());
    deps_.device->stopTunDevice();
    clearProxy();
    return up;
  }

  common::Status routed;
  {
    std::lock_guard lock(route_mu_);
    // The flags and the route change form one step under route_mu_, so a concurrent Pause never
    // sees running_ with no route behind it.
    running_ = true;
    paused_ = false;  // a pause belongs to the capture it paused
    routed = deps_.routes->setSystemDefaultRoute(kVirtualIP, device);
    if (!routed) running_ = false;
  }
  if (!routed) {
    log::Error("[route-manager] Failed to set system routes: %v", routed.error());
    deps_.device->stopTunDevice();
    clearProxy();
    return routed;
  }
  log::Info("[route-manager] Routes and TUN started successfully");
  return {};
}

common::Status TunCapturePackage::Stop() {
  {
    std::lock_guard lock(route_mu_);
    bool was_running = true;
    // Only the call that turns running_ from true to false continues; a second Stop, or one before
    // any Start, returns success untouched. The destructor relies on this.
    if (!running_.compare_exchange_strong(was_running, false)) return {};
    paused_ = false;
    (void)deps_.routes->removeSystemDefaultRoute(kVirtualIP, deps_.device->DeviceName());
  }
  // Outside route_mu_: any Pause or Resume arriving now sees running_ false and skips.
  deps_.device->stopTunDevice();
  clearProxy();
  log::Info("[route-manager] Routes and TUN stopped");
  return {};
}

common::Status TunCapturePackage::Pause() {
  std::lock_guard lock(route_mu_);
  if (!running_) {
    log::Debug("[route-manager] Pause skipped: not running");
    return {};
  }
  bool was_paused = false;
  // Only the first Pause removes the route; a failed removal is ignored and paused_ stays set.
  if (paused_.compare_exchange_strong(was_paused, true)) {
    (void)deps_.routes->removeSystemDefaultRoute(kVirtualIP, deps_.device->DeviceName());
    log::Info("[route-manager] Routes paused - user traffic via normal network");
  }
  return {};
}

common::Status TunCapturePackage::Resume() {
  std::lock_guard lock(route_mu_);
  if (!running_) {
    log::Debug("[route-manager] Resume skipped: not running");
    return {};
  }
  bool was_paused = true;
  // Resume without a prior Pause returns success with no route call.
  if (!paused_.compare_exchange_strong(was_paused, false)) return {};
  if (common::Status restored = deps_.routes->setSystemDefaultRoute(kVirtualIP, deps_.device->DeviceName());
      !restored) {
    log::Error("[route-manager] Failed to restore routes: %v", restored.error());
    paused_ = true;  // the next Resume tries again
    return restored;
  }
  log::Info("[route-manager] Routes restored - user traffic via VPN");
  return {};
}

common::Status TunCapturePackage::ChangeProxy(std::shared_ptr<tun::TunnelProxy> proxy) {
  if (!proxy) return common::Error("[tun] ChangeProxy(nil) is not allowed");
  std::shared_ptr<tun::SplitedProxy> dispatcher;
  {
    std::lock_guard lock(mu_);
    // Copied under mu_ and switched outside it, so the switch never holds the package lock.
    dispatcher = dispatcher_;
  }
  if (!dispatcher) return common::Error("[tun] ChangeProxy called before Start");
  dispatcher->ChangeProxy(std::move(proxy));
  log::Debug("[tun] Proxy atomically switched");
  return {};
}

TUNInfo TunCapturePackage::GetTUNInfo() {
  // The name comes from the device's last start, so it is still reported after Stop.
  return {deps_.device->DeviceName(), kVirtualIP, kVirtualDNS, tun::kMtu};
}

// A second install would replace a running capture's dispatcher: refused with an error rather than
// ending the process.
common::Status TunCapturePackage::setProxy(std::shared_ptr<tun::TunnelProxy> proxy) {
  if (!proxy) return common::Error("[tun] setProxy(nil) is not allowed");
  std::lock_guard lock(mu_);
  if (dispatcher_) {
    log::Error("[tun] setProxy called twice - already initialized");
    return common::Error("[tun] setProxy called twice - already initialized");
  }
  dispatcher_ = deps_.new_dispatcher(std::move(proxy));
  // From here the relay dials its flows through this dispatcher.
  deps_.setRelayDialer(dispatcher_);
  log::Debug("[tun] SplitedProxy initialized");
  return {};
}

void TunCapturePackage::clearProxy() {
  std::lock_guard lock(mu_);
  dispatcher_.reset();
  // Later flows are refused rather than reaching a released dispatcher.
  deps_.setRelayDialer(tun::RefusingDialer());
  log::Debug("[tun] SplitedProxy cleared");
}

void initRouteManager() {
  // Looks up the machine's primary interface and hands it to the overload below.
  initRouteManager(gateway::GetPrimaryInterface());
}

void initRouteManager(const std::optional<gateway::Interface>& primary) {
  if (primary) {
    log::Debug("[route-manager] Current network interface: %s (IP: %s, Gateway: %s)", primary->Name,
               primary->IP, primary->Gateway);
  } else {
    log::Warn("[route-manager] No network interface detected at init, will auto-connect when available");
  }
  log::Info("[route-manager] Route manager initialized");
}

}  // namespace zelto::network
