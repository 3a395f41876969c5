// The speed test's HTTP traffic: one session per sequence of requests (its connection is kept alive
// between them), every request bounded by the per-request limit and by the whole test's deadline.
// A direct context binds every socket to the physical interface and resolves names through the direct DNS
// upstreams, so neither the connections nor the look-ups enter the tunnel.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "client/service/common/error.h"
#include "client/service/common/http/http_client.h"

namespace zelto::speedtest {

using Clock = std::chrono::steady_clock;

class TransferContext {
 public:
  // A request for `stop` ends the requests in flight and fails later ones.
  TransferContext(bool direct, std::chrono::milliseconds request_limit, Clock::time_point deadline,
                  std::stop_token stop = {})
      : direct_(direct), request_limit_(request_limit), deadline_(deadline), stop_(std::move(stop)) {}

  bool direct() const { return direct_; }
  Clock::time_point deadline() const { return deadline_; }
  const std::stop_token& stop() const { return stop_; }
  // The limit of a request starting now; an error once the whole test's deadline has passed or the test was
  // stopped.
  common::Result<std::chrono::milliseconds> RequestLimit() const;
  // The address `url`'s host is connected at when the context resolves names itself; none otherwise.
  common::Result<std::optional<common::http::PinnedAddress>> ResolveEntry(const std::string& url);

 private:
  const bool direct_;
  const std::chrono::milliseconds request_limit_;
  const Clock::time_point deadline_;
  const std::stop_token stop_;
  std::mutex mu_;
  std::map<std::string, std::string> resolved_;  // host -> address
};

// Counts what a transfer has moved so far and may end it early.
struct TransferWatch {
  // Called with the bytes received and sent so far; false ends the transfer (not counted as a failure).
  std::function<bool(std::int64_t downloaded, std::int64_t uploaded)> keep_going;
};

class HttpSession {
 public:
  explicit HttpSession(TransferContext& context);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // A GET answered 200 whose body is at most `max_body` bytes; an error when the test was stopped.
  common::Result<std::string> Get(const std::string& url, size_t max_body);
  // A GET whose body is counted and dropped; true when it ran to its end, false when `watch` ended it.
  common::Result<bool> Download(const std::string& url, const TransferWatch& watch);
  // A POST of `body`; true when the server answered 200 to all of it, false when `watch` ended it.
  common::Result<bool> Upload(const std::string& url, const std::string& body, const TransferWatch& watch);

  // What a request does with the bodies (private to the implementation).
  struct Sink;

 private:
  common::Result<bool> Perform(const std::string& url, Sink& sink, const TransferWatch* watch);

  TransferContext& context_;
  common::http::HttpClient client_;
  std::optional<common::http::PinnedAddress> pinned_;
};

}  // namespace zelto::speedtest
