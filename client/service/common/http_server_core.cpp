#include "client/service/common/http_server_core.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <string>

#include "client/service/common/format.h"
#include "client/service/common/net_errors.h"

namespace zelto::common {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr std::string_view kServerClosed = "http: Server closed";
constexpr std::uint32_t kHeaderSizeLimit = 64 * 1024;
// Room for the address lists a profile viewer sends to the symbol page, and for control parameters.
constexpr std::uint64_t kBodySizeLimit = 1024 * 1024;
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

enum class RequestRead {
  kComplete,
  kPeerGone,   // closed, reset, timed out or cancelled: nothing to answer
  kTooLarge,   // over the parser's body limit: answer 413 and close
  kMalformed,  // answer 400 and close
};

RequestRead Classify(const boost::system::error_code& ec) {
  if (!ec) return RequestRead::kComplete;
  if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted ||
      ec == beast::error::timeout || ec == asio::error::connection_reset) {
    return RequestRead::kPeerGone;
  }
  if (ec == http::error::body_limit) return RequestRead::kTooLarge;
  return RequestRead::kMalformed;
}

Status ListenTcp(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view shown_address) {
  boost::system::error_code ec;
  const char* step = "listen";
  if (acceptor.open(endpoint.protocol(), ec); !ec) {
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    step = "bind";
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) step = "listen";
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (!ec) return {};
  boost::system::error_code ignored;
  acceptor.close(ignored);
  return Errorf("listen tcp %s: %s: %s", shown_address, step, ec.message());
}

// Reads the header, answers "Expect: 100-continue", then reads the body. `header_read` runs once the header
// is in (or failed), before any body byte is awaited: the connection is no longer idle from then on.
asio::awaitable<RequestRead> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser,
                                         const std::function<void()>& header_read) {
  auto [header_error, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, kTupleAwaitable);
  header_read();
  if (header_error || parser.is_done()) co_return Classify(header_error);

  if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
    co_await http::async_write(stream, go_on, kTupleAwaitable);
  }
  auto [body_error, body_bytes] = co_await http::async_read(stream, buffer, parser, kTupleAwaitable);
  co_return Classify(body_error);
}

// HEAD is answered with the header alone.
asio::awaitable<boost::system::error_code> Write(beast::tcp_stream& stream, HttpAnswer& answer,
                                                 bool head_only) {
  answer.prepare_payload();
  http::response_serializer<http::string_body> serializer{answer};
  if (head_only) {
    auto [ec, written] = co_await http::async_write_header(stream, serializer, kTupleAwaitable);
    co_return ec;
  }
  auto [ec, written] = co_await http::async_write(stream, serializer, kTupleAwaitable);
  co_return ec;
}

}  // namespace

// One client connection. Everything but the shared pointer is touched only on the connection's strand.
// `waiting_for_request`: a stop may close it. `ended`: its task is over, so its signal has no listener.
struct HttpServerCore::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  asio::cancellation_signal cut_off;
  bool waiting_for_request = true;
  bool ended = false;
};

HttpServerCore::HttpServerCore(asio::any_io_executor network, HttpServerCoreSettings settings,
                               HttpHandler handler)
    : executor_(std::move(network)),
      settings_(std::move(settings)),
      handler_(std::move(handler)),
      acceptor_strand_(asio::make_strand(executor_)),
      acceptor_(acceptor_strand_) {}

HttpServerCore::~HttpServerCore() {
  (void)Stop(std::chrono::seconds(0));
}

Status HttpServerCore::Listen(const tcp::endpoint& endpoint, std::string_view shown_address,
                              const std::function<void(std::uint16_t port)>& listening) {
  std::lock_guard lock(mutex_);
  if (stopped_) return Error(std::string(kServerClosed));
  if (Status listened = ListenTcp(acceptor_, endpoint, shown_address); !listened) return listened;
  port_.store(acceptor_.local_endpoint().port());
  if (listening) listening(port_.load());
  ++acceptor_tasks_;
  asio::co_spawn(acceptor_strand_, AcceptLoop(), asio::detached);
  return {};
}

asio::awaitable<void> HttpServerCore::AcceptLoop() {
  struct Ended {
    HttpServerCore& server;
    ~Ended() { server.AcceptorTaskEnded(); }
  } ended{*this};
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(asio::make_strand(executor_), kTupleAwaitable);
    if (stopping_.load() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (settings_.accept_failed) settings_.accept_failed(Error(ec.message()));
      asio::steady_timer pause(acceptor_strand_, kAcceptRetryDelay);
      co_await pause.async_wait(kTupleAwaitable);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    if (!Register(connection)) co_return;
    // The completion keeps the connection, and with it the signal whose slot the task is bound to, until
    // the task's last step: a stop's visit may otherwise end the connection while the task still clears
    // that slot.
    asio::co_spawn(
        connection->stream.get_executor(), ServeConnection(connection),
        asio::bind_cancellation_slot(connection->cut_off.slot(), [connection](const std::exception_ptr&) {}));
  }
}

asio::awaitable<std::optional<HttpAnswer>> HttpServerCore::Answer(const HttpRequest& request) {
  try {
    co_return co_await handler_(request);
  } catch (const std::exception& e) {
    // A cut-off handler ends by the cancellation: no failure of its own.
    if (!cut_off_.load() && settings_.handler_failed) settings_.handler_failed(request.target(), e.what());
  }
  co_return std::nullopt;
}

asio::awaitable<void> HttpServerCore::ServeConnection(std::shared_ptr<Connection> connection) {
  struct Unregistration {
    HttpServerCore& server;
    const std::shared_ptr<Connection>& connection;
    ~Unregistration() {
      connection->ended = true;
      server.Unregister(connection);
    }
  } unregistration{*this, connection};

  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;  // kept across requests: it may already hold the next one
  while (!stopping_.load()) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderSizeLimit);
    parser.body_limit(kBodySizeLimit);

    connection->waiting_for_request = true;
    const auto waiting_since = std::chrono::steady_clock::now();
    stream.expires_after(settings_.header_read);
    const RequestRead read = co_await ReadRequest(stream, buffer, parser, [&] {
      connection->waiting_for_request = false;
      if (settings_.request_read) {
        stream.expires_at(waiting_since + *settings_.request_read);
      } else {
        stream.expires_never();
      }
    });
    if (read == RequestRead::kPeerGone) break;
    if (read != RequestRead::kComplete) {
      HttpAnswer refusal = read == RequestRead::kTooLarge
                               ? PlainTextAnswer(http::status::payload_too_large, "Request Entity Too Large")
                               : PlainTextAnswer(http::status::bad_request, "Bad Request");
      refusal.keep_alive(false);
      co_await Write(stream, refusal, false);
      break;
    }

    if (settings_.answer_write) {
      stream.expires_after(*settings_.answer_write);
    } else {
      stream.expires_never();
    }
    const HttpRequest request = parser.release();
    std::optional<HttpAnswer> answer = co_await Answer(request);
    if (!answer) break;  // the answer is never sent
    answer->version(request.version());
    answer->keep_alive(request.keep_alive() && !stopping_.load());
    const boost::system::error_code written =
        co_await Write(stream, *answer, request.method() == http::verb::head);
    if (written || !answer->keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.socket().close(ignored);
}

bool HttpServerCore::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (stopping_.load()) return false;
  connections_.insert(connection);
  return true;
}

void HttpServerCore::Unregister(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  connections_.erase(connection);
  if (AllEnded()) ended_.notify_all();
}

void HttpServerCore::ForEachConnection(const std::function<void(Connection&)>& step) {
  std::lock_guard lock(mutex_);
  for (const auto& connection : connections_) {
    asio::post(connection->stream.get_executor(), [connection, step] {
      if (!connection->ended) step(*connection);
    });
  }
}

void HttpServerCore::AcceptorTaskEnded() {
  std::lock_guard lock(mutex_);
  --acceptor_tasks_;
  if (AllEnded()) ended_.notify_all();
}

bool HttpServerCore::AllEnded() const {
  return connections_.empty() && acceptor_tasks_ == 0;
}

Status HttpServerCore::Stop(std::chrono::steady_clock::duration limit) {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return {};
    stopped_ = true;
    stopping_.store(true);
    // Not listening (never, or the accept loop is over): nothing runs on the listener's strand.
    if (acceptor_tasks_ > 0) {
      ++acceptor_tasks_;
      asio::post(acceptor_strand_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        AcceptorTaskEnded();
      });
    }
  }
  ForEachConnection([](Connection& connection) {
    if (connection.waiting_for_request) connection.stream.cancel();
  });
  {
    std::unique_lock lock(mutex_);
    if (ended_.wait_for(lock, limit, [this] { return AllEnded(); })) return {};
  }

  cut_off_.store(true);
  ForEachConnection([](Connection& connection) {
    boost::system::error_code ignored;
    connection.stream.socket().close(ignored);
    connection.cut_off.emit(asio::cancellation_type::terminal);
  });
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return AllEnded(); });
  return ContextDeadlineExceeded();
}

void SetPlainText(HttpAnswer& answer, http::status status, std::string_view message) {
  answer.result(status);
  answer.set(http::field::content_type, "text/plain; charset=utf-8");
  answer.set("X-Content-Type-Options", "nosniff");
  answer.body() = std::string(message) + "\n";
}

HttpAnswer PlainTextAnswer(http::status status, std::string_view message) {
  HttpAnswer answer{status, 11};
  SetPlainText(answer, status, message);
  return answer;
}

}  // namespace zelto::common
