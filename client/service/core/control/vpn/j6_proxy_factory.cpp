/*
 * Wraps each tunnel proxy for the VPN manager. CreateProxy wraps the manager's reports in a
 * HandedOffReports, sets it as the dialer options' events, and makes the proxy on the shared
 * executor. J6ProxyHandle ties that tunnel proxy to the same reports object, so its Close silences
 * the reports before closing the tunnel. Error callbacks and most reports are moved onto the
 * blocking pool.
 */
#include "client/service/core/control/vpn/j6_proxy_factory.h"

#include <atomic>
#include <optional>

#include "client/service/core/j6/proxy/proxy_url.h"

namespace zelto::control {

// Reports that lead to slow work go to the blocking pool; the multipath health is passed on at once.
// Nothing is passed on once the proxy is closed, not even what was posted before.
class HandedOffReports final : public TunnelEvents, public std::enable_shared_from_this<HandedOffReports> {
 public:
  HandedOffReports(std::shared_ptr<TunnelEvents> events, common::BlockingPool& blocking)
      : events_(std::move(events)), blocking_(blocking) {}

  // Atomic, since the flag is read on the tunnel's threads and the pool's threads while Close sets
  // it.
  void Silence() { silenced_ = true; }

  void OnAuthError(int status) override {
    post([status](TunnelEvents& events) { events.OnAuthError(status); });
  }
  void OnConnectionError(j6::ErrorCategory category, const common::Error& error, const std::string& address,
                         int retries) override {
    // Captured by value: the reference arguments end with this call, but the job runs later.
    post([category, error, address, retries](TunnelEvents& events) {
      events.OnConnectionError(category, error, address, retries);
    });
  }
  void OnAllAddrsFailed(const std::vector<std::string>& addresses, const common::Error* last_error,
                        int total_tries) override {
    // The pointee is copied into the optional and a pointer to the copy is passed on, so "no
    // error" still arrives as null.
    std::optional<common::Error> last = last_error ? std::optional(*last_error) : std::nullopt;
    post([addresses, last = std::move(last), total_tries](TunnelEvents& events) {
      events.OnAllAddrsFailed(addresses, last ? &*last : nullptr, total_tries);
    });
  }
  void OnMultipathStateChange(j6::MultipathState old_state, j6::MultipathState new_state) override {
    // Passed on directly on the reporting thread, with no hand-off to the pool.
    if (!silenced_) events_->OnMultipathStateChange(old_state, new_state);
  }

 private:
  template <class Report>
  void post(Report report) {
    if (silenced_) return;
    // shared_from_this keeps this object, and the events it holds, alive while the job waits in
    // the pool. It needs the object to be owned by a shared_ptr, as it is when CreateProxy makes
    // it.
    blocking_.Post([self = shared_from_this(), report = std::move(report)] {
      // Checked again when the job runs, so a report posted before Close but run after it is
      // dropped.
      if (!self->silenced_) report(*self->events_);
    });
  }

  const std::shared_ptr<TunnelEvents> events_;
  common::BlockingPool& blocking_;
  std::atomic<bool> silenced_{false};
};

J6ProxyHandle::J6ProxyHandle(std::shared_ptr<j6::Proxy> proxy, boost::asio::any_io_executor executor,
                             common::BlockingPool& blocking, std::shared_ptr<HandedOffReports> reports)
    : traffic_(std::make_shared<tun::J6TunnelProxy>(std::move(proxy), std::move(executor))),
      blocking_(blocking),
      reports_(std::move(reports)) {}

void J6ProxyHandle::SetErrorCallback(ErrorEventCallback callback) {
  if (!callback) {
    // A null callback clears the tunnel proxy's error callback instead of wrapping it.
    traffic_->proxy()->SetErrorCallback({});
    return;
  }
  // The VPN manager may switch servers from the callback: never on the dialling flow's task.
  traffic_->proxy()->SetErrorCallback(
      [&blocking = blocking_, callback = std::move(callback)](
          const common::Error& error, const std::string& network, const std::string& address) {
        // The error and both strings are copied, since the job runs after the tunnel's call has
        // returned.
        blocking.Post([callback, error, network, address] { callback(error, network, address); });
      });
}

std::string J6ProxyHandle::SanitizedTunnelURL() const {
  return j6::sanitizeTunnelURL(traffic_->proxy()->tunnelURL());
}

std::optional<j6::MultipathStats> J6ProxyHandle::GetMultipathStats() {
  return traffic_->proxy()->GetMultipathStats();
}

common::Status J6ProxyHandle::Close() {
  // Silent first: what the tunnel reports while it winds down is not news for anyone.
  reports_->Silence();
  return traffic_->proxy()->Close();
}

J6ProxyFactory::J6ProxyFactory(boost::asio::any_io_executor executor, common::BlockingPool& blocking,
                               j6::DialerOptions options)
    : executor_(std::move(executor)), blocking_(blocking), options_(std::move(options)) {}

common::Result<std::shared_ptr<Proxy>> J6ProxyFactory::CreateProxy(const std::string& url,
                                                                   std::shared_ptr<TunnelEvents> events) {
  auto reports = std::make_shared<HandedOffReports>(std::move(events), blocking_);
  // Each proxy gets its own copy of the options, so the reports object set here never stays in
  // options_ for the next proxy.
  j6::DialerOptions options = options_;
  options.events = reports;
  auto made = j6::CreateProxy(executor_, url, std::move(options));
  if (!made) return made.error();
  return std::shared_ptr<Proxy>(
      std::make_shared<J6ProxyHandle>(std::move(*made), executor_, blocking_, std::move(reports)));
}

bool J6ProxyFactory::IsSwitchServiceError(const common::Error& error) const {
  // The error is passed by address to the tunnel library's check.
  return j6::IsSwitchServiceError(&error);
}

}  // namespace zelto::control
