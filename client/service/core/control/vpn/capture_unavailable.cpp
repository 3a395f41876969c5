/*
 * Gives the VPN manager working dependencies that lead nowhere. CaptureUnavailableDeps builds a
 * provider whose Start always fails with kCaptureUnavailable and a factory of proxies that only
 * keep their URL. It adds a watcher that ignores its callback and always reports the network as
 * up.
 */
#include "client/service/core/control/vpn/capture_unavailable.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "client/service/common/thread_pools.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

class InertProxy final : public Proxy {
 public:
  explicit InertProxy(std::string url) : url_(std::move(url)) {}
  void SetErrorCallback(ErrorEventCallback) override {}
  // Parses the string as a URI reference and rebuilds it without the user-info part, so any
  // credentials before the host are dropped; a string that does not parse gives an empty result.
  std::string SanitizedTunnelURL() const override {
    auto parsed = boost::urls::parse_uri_reference(url_);
    if (!parsed) return "";
    boost::urls::url copy(*parsed);
    copy.remove_userinfo();
    return std::string(copy.buffer());
  }
  common::Status Close() override { return {}; }

 private:
  std::string url_;
};

class InertProxyFactory final : public ProxyFactory {
 public:
  common::Result<std::shared_ptr<Proxy>> CreateProxy(const std::string& url,
                                                     std::shared_ptr<TunnelEvents>) override {
    // Never fails and ignores the reports object, so no report ever comes from these proxies.
    return std::shared_ptr<Proxy>(std::make_shared<InertProxy>(url));
  }
  bool IsSwitchServiceError(const common::Error&) const override { return false; }
};

// Never runs, so it answers the way a stopped traffic path does.
class CaptureUnavailableProvider final : public NetworkProvider {
 public:
  common::Status Start(std::shared_ptr<Proxy>) override {
    const common::Error error(kCaptureUnavailable);
    // Logged before returning, so the failure appears in the log like a real start failure.
    log::Error("[route-manager] Failed to start TUN device: %v", error);
    return error;
  }
  common::Status Stop() override { return {}; }
  common::Status Pause() override {
    log::Debug("[route-manager] Pause skipped: not running");
    return {};
  }
  common::Status Resume() override {
    log::Debug("[route-manager] Resume skipped: not running");
    return {};
  }
  // Start never succeeds, so every non-null proxy gets the "before Start" error; only a null proxy
  // gets its own message.
  common::Status ChangeProxy(std::shared_ptr<Proxy> proxy) override {
    if (!proxy) return common::Error("[tun] ChangeProxy(nil) is not allowed");
    return common::Error("[tun] ChangeProxy called before Start");
  }
};

class QuietWatcher final : public NetworkWatcher {
 public:
  // The callback is dropped, so the manager never hears of an interface change.
  void Watch(std::function<void(const PrimaryInterface&)>) override {}
  bool NetworkAvailable() override { return true; }
};

}  // namespace

VPNManagerDeps CaptureUnavailableDeps(common::BlockingPool& blocking) {
  VPNManagerDeps deps;
  deps.provider = std::make_shared<CaptureUnavailableProvider>();
  deps.proxies = std::make_shared<InertProxyFactory>();
  deps.watcher = std::make_shared<QuietWatcher>();
  // Does nothing with the socket and interface name it is given.
  deps.bind_dialer = [](int, const std::string&) {};
  deps.clock = SystemClock();
  // Only the pointer is kept, so `blocking` must outlive every user of these deps.
  deps.blocking = &blocking;
  return deps;
}

}  // namespace zelto::control
