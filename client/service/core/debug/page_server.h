// A small loopback HTTP/1.1 server for diagnostic pages, shaped like a Go http.Server: ListenAndServe blocks
// on the caller's thread until Shutdown.
//
//   PageServer server(endpoint, handler, {.read_request = 10s, .write_answer = 60s});
//   std::thread serving([&] { if (auto served = server.ListenAndServe(); !IsServerClosed(served)) ...; });
//   ...
//   server.Shutdown(5s);
//   serving.join();
//
// One event-loop thread carries every connection; handlers run on it and wait with timers, never blocking.
// Every request must name the loopback interface on the listening port as its Host, or it is refused (403).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::debug {

using PageRequest = boost::beast::http::request<boost::beast::http::string_body>;
using PageAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// The whole answer to one request: status, headers and body. Runs on the server's event loop.
using PageHandler = std::function<boost::asio::awaitable<PageAnswer>(const PageRequest&)>;

struct PageServerLimits {
  std::chrono::steady_clock::duration read_request;  // a whole request, headers and body
  std::chrono::steady_clock::duration write_answer;  // from the end of the request to the answer's last byte
};

class PageServer {
 public:
  PageServer(boost::asio::ip::tcp::endpoint endpoint, PageHandler handler, PageServerLimits limits);
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // Listens and serves on the calling thread until Shutdown. Returns the failure to listen, or the
  // closed-server error (IsServerClosed) once shut down, also when Shutdown came first.
  common::Status ListenAndServe();

  // Stops listening, closes idle connections and waits up to `limit` for running requests. When the limit
  // passes, the remaining connections are cut off and "context deadline exceeded" is returned.
  common::Status Shutdown(std::chrono::steady_clock::duration limit);

  // The port listened on; 0 until listening.
  std::uint16_t Port() const { return port_.load(); }

 private:
  struct Loop;
  boost::asio::awaitable<void> AcceptLoop(Loop& loop);
  boost::asio::awaitable<void> ServeConnection(Loop& loop, boost::asio::ip::tcp::socket socket);
  boost::asio::awaitable<PageAnswer> Answer(const PageRequest& request);

  const boost::asio::ip::tcp::endpoint endpoint_;
  const PageHandler handler_;
  const PageServerLimits limits_;
  std::atomic<std::uint16_t> port_{0};

  std::mutex mutex_;
  std::condition_variable loop_ended_;
  bool shut_down_ = false;
  bool serving_ = false;  // from listening until the event loop and what it held are gone
  Loop* loop_ = nullptr;  // while the event loop runs
};

// The result ListenAndServe gives after Shutdown: the normal end of serving.
bool IsServerClosed(const common::Status& served);

// A plain-text answer: the message and a line feed, "text/plain; charset=utf-8", "nosniff".
PageAnswer PlainTextAnswer(boost::beast::http::status status, std::string_view message);

}  // namespace zelto::debug
