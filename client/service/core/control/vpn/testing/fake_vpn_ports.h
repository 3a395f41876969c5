// Fakes for the VPN manager's tests: a clock moved by hand, a traffic path that records its calls and
// whether its routes are in place, a proxy factory whose proxies the test makes report, and a watcher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/service/core/control/vpn/vpn_clock.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/core/control/vpn/vpn_ports.h"

namespace zelto::control::testing {

// Sleeps end only when Advance moves the time past their end, or on their stop.
class FakeClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() override;
  bool Sleep(std::chrono::nanoseconds delay, std::stop_token stop) override;

  void SetNow(std::chrono::system_clock::time_point now);
  void Advance(std::chrono::nanoseconds by);
  // Waits until `count` sleeps of `delay` are waiting; false if that did not happen within 10 s of real time.
  bool AwaitSleepers(std::chrono::nanoseconds delay, int count = 1);

 private:
  struct Sleeper {
    std::chrono::nanoseconds delay;
    std::chrono::system_clock::time_point end;
    bool operator==(const Sleeper&) const = default;
  };
  int CountSleepers(std::chrono::nanoseconds delay) const;  // mu_ held

  std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1'767'225'600)};  // 2026-01-01 UTC
  // Sleeps whose end has not come; Advance takes out the ones it ends, so they are never counted again.
  std::vector<Sleeper> sleeping_;
};

class FakeProvider final : public NetworkProvider {
 public:
  common::Status Start(std::shared_ptr<Proxy> proxy) override;
  common::Status Stop() override;
  common::Status Pause() override;
  common::Status Resume() override;
  common::Status ChangeProxy(std::shared_ptr<Proxy> proxy) override;

  // The default routes go through the traffic path: it runs and is not paused.
  bool RoutesPresent();
  bool Running();
  int Calls(const std::string& name);
  std::shared_ptr<Proxy> InUse();

  std::optional<common::Error> start_error;
  // When set, Pause runs it (after counting itself) before it removes the routes.
  std::function<void()> before_pause;

 private:
  std::mutex mu_;
  std::vector<std::string> calls_;
  bool running_ = false;
  bool paused_ = false;
  std::shared_ptr<Proxy> proxy_;
};

class FakeProxy final : public Proxy {
 public:
  FakeProxy(std::string tunnel_url, std::shared_ptr<TunnelEvents> reports)
      : url(std::move(tunnel_url)), events(std::move(reports)) {}
  void SetErrorCallback(ErrorEventCallback callback) override;
  std::string SanitizedTunnelURL() const override { return "sanitized:" + url; }
  common::Status Close() override;

  // Runs the error callback the manager installed, as after a failed dial.
  void FailDial(const common::Error& error);

  const std::string url;
  const std::shared_ptr<TunnelEvents> events;
  std::atomic<int> closes{0};

 private:
  std::mutex mu_;
  ErrorEventCallback callback_;
};

class FakeProxyFactory final : public ProxyFactory {
 public:
  common::Result<std::shared_ptr<Proxy>> CreateProxy(const std::string& url,
                                                     std::shared_ptr<TunnelEvents> events) override;
  bool IsSwitchServiceError(const common::Error& error) const override;

  int Created();
  std::shared_ptr<FakeProxy> Made(int index);  // in the order made

  std::optional<common::Error> create_error;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakeProxy>> made_;
};

// The error the fake factory counts as a switch-service error.
common::Error SwitchServiceError();

class FakeWatcher final : public NetworkWatcher {
 public:
  void Watch(std::function<void(const PrimaryInterface&)> callback) override;
  bool NetworkAvailable() override { return available; }
  void Fire(const PrimaryInterface& primary);

  std::atomic<bool> available{true};

 private:
  std::mutex mu_;
  std::function<void(const PrimaryInterface&)> callback_;
};

// A manager on fakes, with a state file of its own in `state_dir` (not initialised when empty).
struct ManagerFixture {
  explicit ManagerFixture(const std::string& state_dir = "");

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
  std::shared_ptr<FakeProxyFactory> proxies = std::make_shared<FakeProxyFactory>();
  std::shared_ptr<FakeWatcher> watcher = std::make_shared<FakeWatcher>();
  std::vector<std::pair<int, std::string>> bound;  // dialer bindings
  StateSaver state_file{clock};
  common::BlockingPool blocking{2, std::chrono::seconds(1), "blocking"};
  std::unique_ptr<VPNManager> manager;
};

}  // namespace zelto::control::testing
