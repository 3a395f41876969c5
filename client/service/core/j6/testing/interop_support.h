// Helpers of the tests that run the tunnel client against j6-testd: a thread pool to run coroutines on,
// a recorder for callbacks and one for a tunnel's reports, fixed credentials.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/service/core/j6/tunnel_events.h"
#include "client/service/core/j6/websocket/ws_upgrade.h"

namespace zelto::j6::testing {

class FixedCredentials final : public J6Credentials {
 public:
  FixedCredentials(std::string token, std::string udid) : token_(std::move(token)), udid_(std::move(udid)) {}
  std::string Token() const override { return token_; }
  std::string UDID() const override { return udid_; }

 private:
  std::string token_, udid_;
};

// The calls of a callback as texts.
class CallRecorder {
 public:
  void Add(std::string what) {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(what));
    changed_.notify_all();
  }
  // Waits (bounded) until `n` calls were recorded.
  bool WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return seen_.size() >= n; });
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// A loopback port with nothing listening (bound once, then released).
inline std::string DeadAddress(const char* ip = "127.0.0.1") {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address(ip), 0});
  return std::string(ip) + ":" + std::to_string(acceptor.local_endpoint().port());
}

// A tunnel's reports as texts, one recorder per kind of report: auth "401", connection
// "fatal 192.0.2.1:443 2", all "192.0.2.1:443,192.0.2.2:443 6", multipath "normal recovering".
class RecordedTunnelEvents final : public TunnelEvents {
 public:
  void OnAuthError(int status) override { auth.Add(std::to_string(status)); }
  void OnConnectionError(ErrorCategory category, const common::Error&, const std::string& address,
                         int retries) override {
    connection.Add(std::string(ToString(category)) + " " + address + " " + std::to_string(retries));
  }
  void OnAllAddrsFailed(const std::vector<std::string>& addresses, const common::Error*,
                        int total_tries) override {
    std::string list;
    for (const auto& address : addresses) list += (list.empty() ? "" : ",") + address;
    all.Add(list + " " + std::to_string(total_tries));
  }
  void OnMultipathStateChange(MultipathState old_state, MultipathState new_state) override {
    multipath.Add(std::string(ToString(old_state)) + " " + ToString(new_state));
  }

  CallRecorder auth, connection, all, multipath;
};

// An io_context on `threads` threads, stopped and joined at the end.
class IoPool {
 public:
  explicit IoPool(int threads = 4) : io_(threads), work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoPool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

  // Runs `task` on the pool and waits (bounded) for its result.
  template <class T>
  T Run(boost::asio::awaitable<T> task) {
    auto boxed = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
      co_return co_await std::move(inner);
    };
    auto future = boost::asio::co_spawn(io_, boxed(std::move(task)), boost::asio::use_future);
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
    return std::move(*future.get());
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zelto::j6::testing
