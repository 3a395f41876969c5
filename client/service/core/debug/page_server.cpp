#include "client/service/core/debug/page_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <memory>
#include <set>
#include <string>

#include "client/service/common/format.h"
#include "client/service/common/http_serving.h"
#include "client/service/common/loopback_host.h"
#include "client/service/log/log.h"

namespace zelto::debug {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr std::uint32_t kHeaderSizeLimit = 64 * 1024;
// Room for the address lists a profile viewer sends to the symbol page.
constexpr std::uint64_t kBodySizeLimit = 1024 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

std::string EndpointText(const tcp::endpoint& endpoint) {
  return common::Sprintf("%s:%d", endpoint.address().to_string(), endpoint.port());
}

// `idle`: waiting for the next request, so a shut-down may close it.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;
};

}  // namespace

// Everything of one ListenAndServe run. Only its event-loop thread touches the connections and `closing`.
// The connection set outlives the loop: destroying the loop frees cut-off requests, which unregister.
struct PageServer::Loop {
  std::set<Connection*> connections;
  bool closing = false;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};

  void CloseIdle() {
    closing = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (Connection* connection : connections) {
      if (connection->idle) connection->stream.cancel();
    }
  }
};

PageServer::PageServer(tcp::endpoint endpoint, PageHandler handler, PageServerLimits limits)
    : endpoint_(std::move(endpoint)), handler_(std::move(handler)), limits_(limits) {}

PageServer::~PageServer() {
  (void)Shutdown(std::chrono::seconds(0));
}

common::Status PageServer::ListenAndServe() {
  auto loop = std::make_unique<Loop>();
  if (common::Status listening = common::ListenTcp(loop->acceptor, endpoint_, EndpointText(endpoint_));
      !listening) {
    return listening;
  }
  port_.store(loop->acceptor.local_endpoint().port());
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return common::Error(std::string(kServerClosed));
    loop_ = loop.get();
    serving_ = true;
  }
  asio::co_spawn(loop->io, AcceptLoop(*loop), asio::detached);
  // Runs until the listener is closed and every connection has ended, or until a late shut-down stops it.
  loop->io.run();
  {
    std::lock_guard lock(mutex_);
    loop_ = nullptr;
  }
  loop.reset();
  // Notified under the lock: a waiting destructor may free the server as soon as it has the lock.
  std::lock_guard lock(mutex_);
  serving_ = false;
  loop_ended_.notify_all();
  return common::Error(std::string(kServerClosed));
}

common::Status PageServer::Shutdown(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(mutex_);
  shut_down_ = true;
  if (!serving_) return {};
  if (loop_ != nullptr) asio::post(loop_->io, [loop = loop_] { loop->CloseIdle(); });
  if (loop_ended_.wait_for(lock, limit, [this] { return !serving_; })) return {};
  if (loop_ != nullptr) loop_->io.stop();
  loop_ended_.wait(lock, [this] { return !serving_; });
  return common::Error("context deadline exceeded").WithTimeout();
}

asio::awaitable<void> PageServer::AcceptLoop(Loop& loop) {
  for (;;) {
    auto [ec, socket] = co_await loop.acceptor.async_accept(kTupleAwaitable);
    if (loop.closing || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Usually out of file descriptors; waiting a moment lets connections close.
      log::Warn("[pprof] accept: %v", common::Error(ec.message()));
      asio::steady_timer pause(loop.io, kAcceptRetryDelay);
      co_await pause.async_wait(kTupleAwaitable);
      continue;
    }
    asio::co_spawn(loop.io, ServeConnection(loop, std::move(socket)), asio::detached);
  }
}

asio::awaitable<PageAnswer> PageServer::Answer(const PageRequest& request) {
  // A page of another site that reached us through a DNS name rebound to 127.0.0.1 sends its own name.
  if (!common::IsLoopbackHost(request[http::field::host], port_.load())) {
    co_return PlainTextAnswer(http::status::forbidden, "Forbidden");
  }
  co_return co_await handler_(request);
}

asio::awaitable<void> PageServer::ServeConnection(Loop& loop, tcp::socket socket) {
  Connection connection(std::move(socket));
  loop.connections.insert(&connection);
  struct Unregistration {
    Loop& loop;
    Connection* connection;
    ~Unregistration() { loop.connections.erase(connection); }
  } unregistration{loop, &connection};

  beast::flat_buffer buffer;  // kept across requests: it may already hold the next one
  while (!loop.closing) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderSizeLimit);
    parser.body_limit(kBodySizeLimit);

    connection.idle = true;
    connection.stream.expires_after(limits_.read_request);
    const common::RequestRead read = co_await common::ReadRequest(connection.stream, buffer, parser,
                                                                  [&connection] { connection.idle = false; });
    if (read == common::RequestRead::kPeerGone) break;
    if (read != common::RequestRead::kComplete) {
      PageAnswer refusal = read == common::RequestRead::kTooLarge
                               ? PlainTextAnswer(http::status::payload_too_large, "Request Entity Too Large")
                               : PlainTextAnswer(http::status::bad_request, "Bad Request");
      refusal.keep_alive(false);
      refusal.prepare_payload();
      co_await http::async_write(connection.stream, refusal, kTupleAwaitable);
      break;
    }

    // As in Go's server, the write limit counts from the end of the request, so it bounds the handler too.
    connection.stream.expires_after(limits_.write_answer);
    const PageRequest request = parser.release();
    PageAnswer answer;
    try {
      answer = co_await Answer(request);
    } catch (const std::exception& e) {
      // A failing page costs its own connection only.
      log::Error("[pprof] panic serving %s: %s", request.target(), e.what());
      break;
    }
    answer.version(request.version());
    answer.keep_alive(request.keep_alive() && !loop.closing);
    answer.prepare_payload();
    auto [write_error, written] = co_await http::async_write(connection.stream, answer, kTupleAwaitable);
    if (write_error || !answer.keep_alive()) break;
  }
  boost::system::error_code ignored;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  connection.stream.socket().close(ignored);
}

bool IsServerClosed(const common::Status& served) {
  return !served && served.error().Message() == kServerClosed;
}

PageAnswer PlainTextAnswer(http::status status, std::string_view message) {
  PageAnswer answer{status, 11};
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.set("X-Content-Type-Options", "nosniff");
  answer.body() = std::string(message) + "\n";
  return answer;
}

}  // namespace zelto::debug
