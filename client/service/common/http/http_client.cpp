/*
 * Performs HTTP/1.1 requests over asio coroutines run on the calling thread. Do checks the method
 * and headers, then loops over redirects. DoOnce takes an idle pooled connection or makes a new
 * one, and runs connect, write and read under RunBounded's watchdog. It tries again on a fresh
 * connection at most once, when a reused one failed before any answer. The shared Exchange carries
 * limits, counters and per-attempt flags between these steps, and the watchdog aborts the
 * connection when the limit passes or the caller or service asks to stop. Idle connections wait in
 * a mutex-guarded list capped by idle_connections.
 */
#include "client/service/common/http/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <mutex>
#include <optional>

#include "client/service/common/format.h"
#include "client/service/common/http/content_decoder.h"
#include "client/service/common/http/http_connection.h"
#include "client/service/common/http/http_url.h"
#include "client/service/common/owned.h"

namespace zelto::common::http {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Awaited operations return (error, value) tuples instead of throwing, so each step checks its own
// error.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// How often the watchdog wakes to check the limit, the stop requests and the progress callback.
constexpr std::chrono::milliseconds kTick{250};
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint32_t kMaxHeaderBytes = 64 * 1024;
// A redirect's own body is read and dropped up to this much; past it the connection is not reused.
constexpr std::size_t kMaxRedirectBody = 64 * 1024;
constexpr int kDownloadRedirects = 10;

// CR, LF and NUL are refused so a caller's value cannot end the header line early and start
// another.
bool IsFieldValue(std::string_view text) {
  for (const char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Methods that carry a body (with its length, even an empty one) when the caller gives none.
bool SendsBodyByDefault(std::string_view method) {
  return method != "GET" && method != "HEAD" && method != "DELETE" && method != "OPTIONS" &&
         method != "TRACE";
}

// Methods whose request may reach the server twice with the effect of once (RFC 9110, 9.2.2).
bool IsIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

long long Milliseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

}  // namespace

// Without a registered OutboundRequests, a default stop_token is returned, which never reports a
// stop.
std::stop_token OutboundRequestsStop() {
  const OutboundRequests* outbound = Owned<OutboundRequests>::Find();
  return outbound != nullptr ? outbound->Stop() : std::stop_token();
}

namespace {

Error ServiceStopping() {
  return Error("request ended: the service is stopping");
}

}  // namespace

// Only RFC 9110 token characters are allowed, and an empty text is not a token.
bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// The first match wins, compared without case; a missing header gives an empty view, the same as
// an empty value.
std::string_view Response::HeaderValue(std::string_view name) const {
  for (const Header& header : headers) {
    if (EqualsIgnoringCase(header.name, name)) return header.value;
  }
  return {};
}

// The state of one call of Do, across its redirects and a retry on a fresh connection.
struct HttpClient::Exchange {
  // Held by reference, so the caller's Request must outlive Do.
  const Request& request;
  Clock::time_point start;
  Clock::time_point deadline;
  std::chrono::milliseconds connect;
  std::string method{};
  std::string_view body{};
  bool send_body = false;
  std::vector<Header> headers{};
  // Byte counts passed to the progress callback; sent is rolled back when an attempt is sent
  // again.
  std::uint64_t received = 0;
  std::uint64_t sent = 0;

  std::stop_token service_stop{};

  // Per attempt.
  Clock::time_point limit{};  // the connect limit while connecting, then the deadline
  // Still true after the run only when the limit passed during Connect, which picks the
  // connect-timeout message.
  bool connecting = false;
  bool timed_out = false;
  bool stopped = false;
  bool service_stopping = false;
  bool head_seen = false;
  bool request_written = false;         // some byte of the request left for the server
  std::optional<Error> caller_error{};  // from on_head/on_body: returned as it is
  std::string location{};               // of a redirect to follow
  // Set only when the whole answer was read and the server allows keep-alive.
  bool reusable = false;

  // False when the caller or the service asked to end the request; notes which.
  bool KeepGoing() {
    // The service's stop is checked first, so it is reported in place of the caller's own stop.
    if (service_stop.stop_requested()) {
      service_stopping = true;
      return false;
    }
    if (request.stop.stop_requested()) return false;
    // The progress callback can end the request by returning false.
    return !request.progress || request.progress(received, sent);
  }

  // False once the attempt's limit has passed or the request is to end; notes why.
  bool WithinBounds() {
    // The limit is checked before the stop requests, so a passed limit is reported as a timeout
    // even when a stop is also pending.
    if (Clock::now() >= limit) {
      timed_out = true;
      return false;
    }
    if (!KeepGoing()) {
      stopped = true;
      return false;
    }
    return true;
  }
};

namespace {

// Runs `task` on `connection`'s io_context on this thread, ending it when the exchange's limit passes or
// the caller stops it.
Status RunBounded(HttpConnection& connection, HttpClient::Exchange& exchange, asio::awaitable<Status> task) {
  asio::io_context& io = connection.io();
  std::optional<Status> outcome;
  asio::steady_timer watchdog(io);
  // The watchdog re-arms itself every tick, or at the limit if that is sooner, so io.run keeps
  // running until the task finishes and cancels it.
  std::function<void()> arm = [&] {
    watchdog.expires_at(std::min(Clock::now() + kTick, exchange.limit));
    watchdog.async_wait([&](boost::system::error_code ec) {
      // A cancelled wait or a finished task ends the chain of re-arming.
      if (ec || outcome) return;
      if (!exchange.WithinBounds()) {
        // The flags WithinBounds has just set tell DoOnce why the attempt ended.
        connection.Abort();
        return;
      }
      arm();
    });
  };
  arm();
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr thrown, Status done) {
    // An exception thrown in the coroutine is rethrown out of io.run to the caller of Do.
    if (thrown) std::rethrow_exception(thrown);
    outcome = std::move(done);
    watchdog.cancel();
  });
  // The io_context may have run out of work in an earlier call, and it must be restarted before
  // run does anything again.
  io.restart();
  io.run();
  // There is no outcome only if io.run returned before the task finished.
  return outcome ? *outcome : Status(Error("request did not finish"));
}

template <class Stream>
asio::awaitable<Status> WriteRequest(Stream& stream, const HttpUrl& url, HttpClient::Exchange& exchange,
                                     const ClientOptions& options) {
  // Only the head goes through beast; the body is written in chunks afterwards so progress and
  // stops are checked between them.
  beast_http::request<beast_http::empty_body> head;
  head.method_string(exchange.method);
  head.target(url.target);
  head.version(11);
  head.set(beast_http::field::host, url.host_header);
  if (!options.user_agent.empty()) head.set(beast_http::field::user_agent, options.user_agent);
  head.set(beast_http::field::accept, "*/*");
  if (!options.accept_encoding.empty()) head.set(beast_http::field::accept_encoding, options.accept_encoding);
  // set replaces a field of the same name, so caller headers override the User-Agent, Accept and
  // Accept-Encoding set above.
  for (const Header& header : exchange.headers) head.set(header.name, header.value);
  // Content-Length is sent even for an empty body when send_body is set: a POST with no body gets
  // Content-Length: 0.
  if (exchange.send_body) head.content_length(exchange.body.size());
  beast_http::request_serializer<beast_http::empty_body> serializer(head);
  auto [head_error, head_bytes] = co_await beast_http::async_write_header(stream, serializer, kTuple);
  // Noted even when the write fails: some bytes may have reached the server, which decides whether
  // DoOnce may send again.
  if (head_bytes > 0) exchange.request_written = true;
  if (head_error) co_return Errorf("send request: %s", head_error.message());
  std::string_view rest = exchange.body;
  while (exchange.send_body && !rest.empty()) {
    const std::size_t size = std::min(rest.size(), kChunk);
    auto [ec, written] = co_await asio::async_write(stream, asio::buffer(rest.data(), size), kTuple);
    if (ec) co_return Errorf("send request body: %s", ec.message());
    exchange.sent += written;
    rest.remove_prefix(written);
    if (!exchange.KeepGoing()) {
      exchange.stopped = true;
      // A stop returns success; exchange.stopped tells Converse not to read and DoOnce to return a
      // stopped answer.
      co_return Status();
    }
  }
  co_return Status();
}

template <class Stream>
asio::awaitable<Status> ReadResponse(Stream& stream, HttpClient::Exchange& exchange, Response& response,
                                     const ClientOptions& options) {
  boost::beast::flat_buffer buffer;
  std::optional<beast_http::response_parser<beast_http::buffer_body>> parser;
  while (true) {
    parser.emplace();
    // No limit here: the cap for a stored body is max_body, checked in the sink.
    parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    parser->header_limit(kMaxHeaderBytes);
    // An answer to HEAD has no body even when it gives a length; skip keeps the parser from
    // waiting for one.
    if (exchange.method == "HEAD") parser->skip(true);
    auto [ec, bytes] = co_await beast_http::async_read_header(stream, buffer, *parser, kTuple);
    if (ec) co_return Errorf("read answer: %s", ec.message());
    const int status = static_cast<int>(parser->get().result_int());
    if (status < 100 || status >= 200 || status == 101) break;  // skips interim answers
  }
  exchange.head_seen = true;
  const auto& head = parser->get();
  response.status = static_cast<int>(head.result_int());
  response.headers.clear();
  for (const auto& field : head) {
    response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  // A redirect is followed only when redirects are allowed and a Location is given; any other 3xx
  // reaches the caller like any answer.
  const bool follow =
      options.max_redirects > 0 && IsRedirect(response.status) && !response.HeaderValue("Location").empty();
  if (follow) exchange.location = std::string(response.HeaderValue("Location"));
  // Errors from here on carry the answer's HTTP status.
  const auto fail = [&](Error error) { return std::move(error).WithHttpStatus(response.status); };

  // on_head is not called for a redirect being followed, so the caller sees only the final answer.
  if (!follow && exchange.request.on_head) {
    if (auto accepted = exchange.request.on_head(response.status); !accepted) {
      exchange.caller_error = accepted.error();
      co_return accepted.error();
    }
  }
  // Where decoded bytes go: the caller's sink, the answer's body up to its cap, or nowhere for a redirect.
  std::size_t dropped = 0;
  ContentDecoder::Sink deliver = [&](std::string_view bytes) -> Status {
    if (follow) {
      dropped += bytes.size();
      return Status();
    }
    if (exchange.request.on_body) {
      if (auto taken = exchange.request.on_body(bytes); !taken) {
        exchange.caller_error = taken.error();
        return taken;
      }
      return {};
    }
    // With max_body 1000, a stored 600 bytes plus a 500-byte piece fails before appending, so the
    // body stays at 600 bytes.
    if (response.body.size() + bytes.size() > exchange.request.max_body) {
      return fail(Errorf("answer longer than %d bytes", exchange.request.max_body));
    }
    response.body.append(bytes);
    return {};
  };
  std::unique_ptr<ContentDecoder> decoder;
  // Decoding is only tried when this client asked for an encoding; otherwise bytes go to the sink
  // as received.
  if (!options.accept_encoding.empty()) {
    auto made = ContentDecoder::For(response.HeaderValue("Content-Encoding"), deliver);
    if (!made) co_return fail(made.error());
    decoder = std::move(*made);
  }

  std::vector<char> chunk(kChunk);
  while (!parser->is_done()) {
    // buffer_body writes into this chunk; the room left afterwards shows how many bytes arrived.
    parser->get().body().data = chunk.data();
    parser->get().body().size = chunk.size();
    auto [ec, bytes] = co_await beast_http::async_read_some(stream, buffer, *parser, kTuple);
    // need_buffer only means the chunk filled up; the next pass supplies a fresh one.
    if (ec == beast_http::error::need_buffer) ec = {};
    const std::size_t got = chunk.size() - parser->get().body().size;
    // Counts bytes as they came off the wire, before decoding.
    exchange.received += got;
    if (got > 0) {
      const std::string_view piece(chunk.data(), got);
      if (auto taken = decoder ? decoder->Feed(piece) : deliver(piece); !taken) {
        // A caller's error goes back unchanged, without the HTTP status.
        if (exchange.caller_error) co_return taken;
        co_return fail(taken.error());
      }
    }
    if (ec) co_return fail(Errorf("read answer body: %s", ec.message()));
    // Returning here skips setting reusable, so the connection is dropped rather than pooled.
    if (follow && dropped > kMaxRedirectBody) co_return Status();  // the connection is not kept
    if (!exchange.KeepGoing()) {
      exchange.stopped = true;
      co_return Status();
    }
  }
  if (decoder) {
    if (auto finished = decoder->Finish(); !finished) co_return fail(finished.error());
  }
  // Reached only after the whole body was read, so a pooled connection's next request starts at a
  // clean boundary.
  exchange.reusable = head.keep_alive();
  co_return Status();
}

template <class Stream>
asio::awaitable<Status> Converse(Stream& stream, const HttpUrl& url, HttpClient::Exchange& exchange,
                                 Response& response, const ClientOptions& options) {
  // Reading is skipped if writing failed or the request was stopped mid-body.
  if (auto written = co_await WriteRequest(stream, url, exchange, options); !written || exchange.stopped) {
    co_return written;
  }
  co_return co_await ReadResponse(stream, exchange, response, options);
}

}  // namespace

HttpClient::HttpClient(ClientOptions options) : options_(std::move(options)) {}

HttpClient::~HttpClient() = default;

// One pass drops connections idle longer than max_idle or no longer alive, and takes the first
// live one for this origin; connections for other origins stay.
std::unique_ptr<HttpConnection> HttpClient::TakeIdle(const std::string& origin) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  std::unique_ptr<HttpConnection> found;
  for (auto it = idle_.begin(); it != idle_.end();) {
    HttpConnection& connection = **it;
    if (now - connection.last_used > options_.max_idle || !connection.LooksAlive()) {
      it = idle_.erase(it);
    } else if (!found && connection.origin() == origin) {
      found = std::move(*it);
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
  return found;
}

void HttpClient::KeepIdle(std::unique_ptr<HttpConnection> connection) {
  connection->last_used = Clock::now();
  std::lock_guard lock(mu_);
  idle_.push_back(std::move(connection));
  // Past the cap the oldest entry goes, since entries are appended in the order they were
  // returned.
  if (idle_.size() > options_.idle_connections) idle_.erase(idle_.begin());
}

Result<Response> HttpClient::Do(const Request& request) {
  const auto start = Clock::now();
  // Limits given with the request replace the client's whole set, not field by field.
  const Limits& limits = request.limits ? *request.limits : options_.limits;
  Exchange exchange{.request = request,
                    .start = start,
                    .deadline = start + limits.total,
                    .connect = limits.connect,
                    .service_stop = OutboundRequestsStop()};
  // Checked before any validation, so a stopping service ends every new request the same way.
  if (exchange.service_stop.stop_requested()) return ServiceStopping();
  exchange.method = request.method;
  if (!IsToken(exchange.method)) return Errorf("invalid method %q", request.method);
  for (const Header& header : request.headers) {
    if (!IsToken(header.name) || !IsFieldValue(header.value))
      return Errorf("invalid header field %q", header.name);
  }
  exchange.headers = request.headers;
  exchange.body = request.body;
  // A GET with no body and has_body false sends no Content-Length; a POST always sends one.
  exchange.send_body = request.has_body || !request.body.empty() || SendsBodyByDefault(exchange.method);

  auto url = ParseHttpUrl(request.url);
  if (!url) return url.error();
  // With max_redirects 3, three redirects are followed and a fourth redirect answer ends with an
  // error carrying its status.
  for (int redirects = 0;; ++redirects) {
    exchange.location.clear();
    auto answer = DoOnce(request, exchange, *url);
    if (!answer || exchange.location.empty()) return answer;
    if (redirects == options_.max_redirects) {
      return Errorf("stopped after %d redirects", options_.max_redirects).WithHttpStatus(answer->status);
    }
    // The Location is resolved against the current URL.
    auto next = ResolveRedirect(*url, exchange.location);
    if (!next) return next.error();
    if (url->tls && !next->tls && !options_.allow_https_to_http) {
      return Errorf("redirect from https to http refused: %s", next->url);
    }
    if (next->Origin() != url->Origin()) {
      // Credentials meant for one origin never follow a redirect to another.
      std::erase_if(exchange.headers, [](const Header& header) {
        return EqualsIgnoringCase(header.name, "Authorization") || EqualsIgnoringCase(header.name, "Cookie");
      });
    }
    // 303 turns any method but HEAD into a GET without a body, and 301 or 302 do so only for POST;
    // 307 and 308 keep method and body.
    if ((answer->status == 303 && exchange.method != "HEAD") ||
        ((answer->status == 301 || answer->status == 302) && exchange.method == "POST")) {
      exchange.method = "GET";
      exchange.body = {};
      exchange.send_body = false;
    }
    url = std::move(next);
  }
}

Result<Response> HttpClient::DoOnce(const Request& request, Exchange& exchange, const HttpUrl& url) {
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<HttpConnection> connection;
    // Only the first attempt may take a pooled connection; a retry always makes a new one, which
    // limits retries to one.
    if (options_.idle_connections > 0 && attempt == 0) connection = TakeIdle(url.Origin());
    const bool reused = connection != nullptr;
    if (!connection) connection = std::make_unique<HttpConnection>(url);

    exchange.connecting = !reused;
    // A new connection first gets the connect limit, capped by the overall deadline; the task
    // moves it out to the deadline once connected.
    exchange.limit =
        reused ? exchange.deadline : std::min(exchange.deadline, Clock::now() + exchange.connect);
    // Per-attempt flags are reset so a retry does not inherit the failed attempt's state.
    exchange.timed_out = exchange.stopped = exchange.service_stopping = exchange.head_seen =
        exchange.reusable = false;
    exchange.request_written = false;
    exchange.caller_error.reset();
    const std::uint64_t sent_before = exchange.sent;
    Response response;
    response.url = url.url;
    response.reused = reused;
    HttpConnection& conn = *connection;
    auto task = [&]() -> asio::awaitable<Status> {
      if (exchange.connecting) {
        if (auto connected =
                co_await conn.Connect(url, options_, request.pinned, [&] { return exchange.WithinBounds(); });
            !connected)
          co_return connected;
        exchange.connecting = false;
        exchange.limit = exchange.deadline;
      }
      if (conn.tls()) co_return co_await Converse(conn.tls_stream(), url, exchange, response, options_);
      co_return co_await Converse(conn.socket(), url, exchange, response, options_);
    };
    Status done = RunBounded(conn, exchange, task());
    conn.requests++;

    // A service stop is checked before the caller's stop, so it is returned as an error rather
    // than as a stopped answer.
    if (exchange.service_stopping) return ServiceStopping();
    if (exchange.stopped) {
      response.stopped = true;
      // A stopped request returns whatever part of the answer arrived, marked stopped, rather than
      // an error.
      return response;
    }
    if (exchange.timed_out) {
      // Elapsed time counts from the start of Do, across redirects and retries.
      const auto elapsed = Milliseconds(Clock::now() - exchange.start);
      Error timeout = exchange.connecting ? Errorf("connection to %s port %d timed out after %d ms", url.host,
                                                   url.port, elapsed)
                                          : Errorf("operation timed out after %d ms", elapsed);
      timeout.WithTimeout();
      if (exchange.head_seen) timeout.WithHttpStatus(response.status);
      return timeout;
    }
    if (!done) {
      // A kept connection the server had already closed: the request goes again on a new one, unless the
      // server may have acted on it already (a log-in or an order must not be made twice).
      const bool resendable = !exchange.request_written || IsIdempotent(exchange.method);
      if (reused && !exchange.head_seen && !exchange.caller_error && resendable) {
        // The bytes counted for the failed attempt are taken back, so progress does not count them
        // twice.
        exchange.sent = sent_before;
        continue;
      }
      return done.error();
    }
    // Only answers read in full with keep-alive return the connection to the pool; any other
    // connection is destroyed here.
    if (exchange.reusable && options_.idle_connections > 0) KeepIdle(std::move(connection));
    return response;
  }
}

Result<Response> Fetch(const Request& request, ClientOptions options) {
  // This client is destroyed when Fetch returns, so keeping connections would gain nothing.
  options.idle_connections = 0;
  HttpClient client(std::move(options));
  return client.Do(request);
}

ClientOptions DownloadOptions(Limits limits) {
  // Other fields keep their ClientOptions defaults.
  return ClientOptions{.limits = limits, .max_redirects = kDownloadRedirects};
}

}  // namespace zelto::common::http
