// A network system for tests: a route table, adapters and metrics set by the test, change listeners the
// test signals by hand, and counters of what the code under test read.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "client/service/core/gateway/network_system.h"

namespace zelto::gateway {

class FakeListener final : public platform::ChangeListener {
 public:
  explicit FakeListener(const boost::asio::any_io_executor& executor) : signals_(executor, 1) {}
  platform::SignalChannel& Signals() override { return signals_; }
  void Stop() override { signals_.close(); }

  void Signal() { signals_.try_send(boost::system::error_code()); }
  // The listener's task died: its channel closes.
  void End() { signals_.close(); }

 private:
  platform::SignalChannel signals_;
};

class FakeNetworkSystem final : public NetworkSystem {
 public:
  void SetRoutes(std::vector<platform::RouteEntry> routes) {
    std::lock_guard lock(mu_);
    routes_ = std::move(routes);
  }
  void SetAdapters(std::vector<platform::NetworkAdapter> adapters) {
    std::lock_guard lock(mu_);
    adapters_ = std::move(adapters);
  }
  void SetMetric(uint32_t index, common::Result<uint32_t> metric) {
    std::lock_guard lock(mu_);
    metrics_.insert_or_assign(index, std::move(metric));
  }
  void FailRouteTable(bool fail) { fail_routes_ = fail; }
  void FailAdapters(bool fail) { fail_adapters_ = fail; }
  void FailListen(bool fail) { fail_listen_ = fail; }

  int RouteTableReads() const { return route_reads_; }
  int ListenCalls() const { return listen_calls_; }
  // The latest listener of one kind while its watcher holds it, or null.
  std::shared_ptr<FakeListener> Listener(platform::ChangeNotification which) {
    std::lock_guard lock(mu_);
    auto found = listeners_.find(which);
    return found == listeners_.end() ? nullptr : found->second.lock();
  }

  common::Result<std::vector<platform::RouteEntry>> GetRouteTable() override {
    ++route_reads_;
    if (fail_routes_) return common::Error("netlink dump failed");
    std::lock_guard lock(mu_);
    return routes_;
  }
  common::Result<std::vector<platform::NetworkAdapter>> GetAdapters() override {
    if (fail_adapters_) return common::Error("GetAdaptersAddresses failed: boom");
    std::lock_guard lock(mu_);
    return adapters_;
  }
  common::Result<uint32_t> GetAdapterMetric(const platform::NetworkAdapter& adapter) override {
    std::lock_guard lock(mu_);
    auto found = metrics_.find(adapter.InterfaceIndex);
    return found == metrics_.end() ? common::Result<uint32_t>(0u) : found->second;
  }
  common::Result<std::shared_ptr<platform::ChangeListener>> Listen(
      const boost::asio::any_io_executor& executor, platform::ChangeNotification which) override {
    if (fail_listen_) {
      ++listen_calls_;
      return common::Error("socket: Too many open files");
    }
    auto listener = std::make_shared<FakeListener>(executor);
    {
      std::lock_guard lock(mu_);
      listeners_[which] = listener;
    }
    ++listen_calls_;  // once Listener() finds it
    return std::shared_ptr<platform::ChangeListener>(listener);
  }

 private:
  std::mutex mu_;
  std::vector<platform::RouteEntry> routes_;
  std::vector<platform::NetworkAdapter> adapters_;
  std::map<uint32_t, common::Result<uint32_t>> metrics_;
  // Held weakly: a listener's channel belongs to its watcher's io_context and must end before it.
  std::map<platform::ChangeNotification, std::weak_ptr<FakeListener>> listeners_;
  std::atomic<bool> fail_routes_{false}, fail_adapters_{false}, fail_listen_{false};
  std::atomic<int> route_reads_{0}, listen_calls_{0};
};

}  // namespace zelto::gateway
