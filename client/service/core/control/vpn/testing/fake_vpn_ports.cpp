/*
 * Implements the fakes the VPN manager's tests drive. The clock's sleeps end only when the test
 * advances it or their stop is requested. The provider and proxy factory record their calls, a
 * proxy's installed error callback can be fired by the test, and a watcher can be fired by hand.
 * Each fake guards its state with its own mutex. Callbacks and hooks are copied out under that
 * lock and run after it is released, so one that calls back into the fake does not deadlock.
 * ManagerFixture wires all of them into a VPNManager and registers its network-change callback.
 */
#include "client/service/core/control/vpn/testing/fake_vpn_ports.h"

#include <algorithm>

namespace zelto::control::testing {

std::chrono::system_clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::Sleep(std::chrono::nanoseconds delay, std::stop_token stop) {
  // Declared before the lock, so it is destroyed after the lock is released; its destructor waits
  // for a running callback, which itself needs mu_. Notifying under mu_ means a stop between the
  // predicate check and the wait is not lost.
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(mu_);
    changed_.notify_all();
  });
  std::unique_lock lock(mu_);
  // The end is in fake time: a 5 s sleep begun at now_ = T ends once Advance brings now_ to T + 5
  // s or later.
  const Sleeper me{delay, now_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(delay)};
  sleeping_.push_back(me);
  // Wakes AwaitSleepers so it can count this new sleeper.
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= me.end || stop.stop_requested(); });
  // Advance removes the sleeps it ends, so the entry may already be gone. Equal sleepers (same
  // delay and end) are removed one per wake.
  if (const auto found = std::find(sleeping_.begin(), sleeping_.end(), me); found != sleeping_.end()) {
    sleeping_.erase(found);
  }
  // True only when the wait ended before the end time, that is on a stop, matching Clock::Sleep's
  // answer.
  return now_ < me.end;
}

void FakeClock::SetNow(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(mu_);
  // Moves time without waking or removing sleepers; sleeps are ended through Advance.
  now_ = now;
}

void FakeClock::Advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  // Ended sleepers are removed here rather than by their own threads, so AwaitSleepers stops
  // counting them even before they wake.
  std::erase_if(sleeping_, [this](const Sleeper& s) { return s.end <= now_; });
  changed_.notify_all();
}

bool FakeClock::AwaitSleepers(std::chrono::nanoseconds delay, int count) {
  std::unique_lock lock(mu_);
  // The limit is 10 s of real time, so a test that never reaches the expected sleeps fails instead
  // of hanging.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return CountSleepers(delay) >= count; });
}

int FakeClock::CountSleepers(std::chrono::nanoseconds delay) const {
  return static_cast<int>(std::count_if(sleeping_.begin(), sleeping_.end(),
                                        [delay](const Sleeper& s) { return s.delay == delay; }));
}

common::Status FakeProvider::Start(std::shared_ptr<Proxy> proxy) {
  std::lock_guard lock(mu_);
  calls_.push_back("Start");
  // The call is counted, but with start_error set the provider stays not running and keeps no
  // proxy.
  if (start_error) return *start_error;
  running_ = true;
  proxy_ = std::move(proxy);
  return {};
}

common::Status FakeProvider::Stop() {
  std::lock_guard lock(mu_);
  calls_.push_back("Stop");
  running_ = paused_ = false;
  proxy_.reset();
  return {};
}

common::Status FakeProvider::Pause() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mu_);
    calls_.push_back("Pause");
    // The hook is copied and run without mu_, so it may call back into the provider or the
    // manager; the routes come off only after it returns.
    hook = before_pause;
  }
  if (hook) hook();
  std::lock_guard lock(mu_);
  // Pausing a provider that is not running records the call and changes nothing.
  if (running_) paused_ = true;
  return {};
}

common::Status FakeProvider::Resume() {
  std::lock_guard lock(mu_);
  calls_.push_back("Resume");
  paused_ = false;
  return {};
}

common::Status FakeProvider::ChangeProxy(std::shared_ptr<Proxy> proxy) {
  std::lock_guard lock(mu_);
  calls_.push_back("ChangeProxy");
  // Refuses a change before Start, and the call is still counted.
  if (!running_) return common::Error("[tun] ChangeProxy called before Start");
  proxy_ = std::move(proxy);
  return {};
}

bool FakeProvider::RoutesPresent() {
  std::lock_guard lock(mu_);
  return running_ && !paused_;
}

bool FakeProvider::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

int FakeProvider::Calls(const std::string& name) {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), name));
}

std::shared_ptr<Proxy> FakeProvider::InUse() {
  std::lock_guard lock(mu_);
  return proxy_;
}

void FakeProxy::SetErrorCallback(ErrorEventCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

common::Status FakeProxy::Close() {
  // closes is atomic, so Close takes no lock.
  ++closes;
  return {};
}

void FakeProxy::FailDial(const common::Error& error) {
  ErrorEventCallback callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  // The fixed network and address stand for a failed TCP dial; the callback runs outside mu_.
  if (callback) callback(error, "tcp", "192.0.2.10:443");
}

common::Result<std::shared_ptr<Proxy>> FakeProxyFactory::CreateProxy(const std::string& url,
                                                                     std::shared_ptr<TunnelEvents> events) {
  std::lock_guard lock(mu_);
  // The call is still made under mu_, but with create_error set no proxy is recorded.
  if (create_error) return *create_error;
  made_.push_back(std::make_shared<FakeProxy>(url, std::move(events)));
  // The returned pointer shares ownership with made_, so Made(i) gives the test the very object
  // the manager holds.
  return std::shared_ptr<control::Proxy>(made_.back());
}

bool FakeProxyFactory::IsSwitchServiceError(const common::Error& error) const {
  // Only errors with kUnavailable somewhere in their chain count, such as the one
  // SwitchServiceError builds.
  return error.IsInChain(common::ErrorKind::kUnavailable);
}

int FakeProxyFactory::Created() {
  std::lock_guard lock(mu_);
  return static_cast<int>(made_.size());
}

std::shared_ptr<FakeProxy> FakeProxyFactory::Made(int index) {
  std::lock_guard lock(mu_);
  // at throws for an index past the number of proxies made.
  return made_.at(static_cast<std::size_t>(index));
}

common::Error SwitchServiceError() {
  return common::Error("dialer not initialized", common::ErrorKind::kUnavailable);
}

void FakeWatcher::Watch(std::function<void(const PrimaryInterface&)> callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
}

void FakeWatcher::Fire(const PrimaryInterface& primary) {
  std::function<void(const PrimaryInterface&)> callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  if (callback) callback(primary);
}

ManagerFixture::ManagerFixture(const std::string& state_dir) {
  // Init's result is ignored; with an empty state_dir the state file is not initialised.
  if (!state_dir.empty()) (void)state_file.Init(state_dir);
  VPNManagerDeps deps;
  deps.provider = provider;
  deps.proxies = proxies;
  deps.watcher = watcher;
  // Records each binding the manager asks for, in order.
  deps.bind_dialer = [this](int index, const std::string& name) { bound.emplace_back(index, name); };
  deps.clock = clock;
  deps.blocking = &blocking;
  deps.state_file = &state_file;
  manager = std::make_unique<VPNManager>(std::move(deps));
  // Registers the manager's callback on the fake watcher, so Fire reaches onNetworkChange.
  manager->WatchNetworkChanges();
}

}  // namespace zelto::control::testing
