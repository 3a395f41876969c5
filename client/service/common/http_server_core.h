// The service's HTTP/1.1 server, for the control interface and the profiling pages alike. It runs on the
// network pool: one task per connection on a strand of its own, requests on a connection served in turn.
//
//   HttpServerCore server(network.executor(), settings, handler);
//   if (auto listening = server.Listen(endpoint, "127.0.0.1:1777"); !listening) ...;
//   ...
//   server.Stop(std::chrono::seconds(5));  // graceful within the limit, then cut off
//
// The handler runs on the connection's strand and may await anything (timers, RunBlocking). An exception out
// of it ends only its own connection. A caller is admitted or refused right after accept, before a byte of
// its request is read: a refused one is answered a fixed 403 and closed on the spot, so it never holds a
// connection slot, body budget or a task. A local process that opens many connections or holds bodies half
// sent is bounded by the settings: open connections are capped (the longest idle closed first) and large
// bodies share one memory budget.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpAnswer = boost::beast::http::response<boost::beast::http::string_body>;

// Whether the client of a request has hung up while it was being answered. The connection is watched from
// the end of the request until the answer is ready. A reset marks the client gone; so does a close,
// whatever the client sent before it, found by an interim "100 Continue" sent after its end of stream (a
// closed socket answers it with a reset). A half close (the client shut down only its sending side) is no
// hang-up: its request runs and is answered. An HTTP/1.0 client is never sent the interim answer, so only
// its reset is seen. A stop that cuts a connection off marks its client gone too. Cheap to copy; safe to
// read on any thread.
class ClientPresence {
 public:
  ClientPresence() : gone_(std::make_shared<std::atomic<bool>>(false)) {}
  bool Gone() const { return gone_->load(); }
  void MarkGone() const { gone_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> gone_;
};

// The whole answer to one request: status, headers and body.
using HttpHandler = std::function<boost::asio::awaitable<HttpAnswer>(const HttpRequest&)>;
// The same, for handlers that drop work whose client has gone.
using WatchedHttpHandler =
    std::function<boost::asio::awaitable<HttpAnswer>(const HttpRequest&, const ClientPresence&)>;

struct HttpServerCoreSettings {
  using Duration = std::chrono::steady_clock::duration;
  // From waiting for a request to the end of its header; an idle connection is closed after it.
  Duration header_read{};
  // From waiting for a request to the end of its body; none: the body is waited for as long as it takes.
  std::optional<Duration> request_read{};
  // From the end of the request to the answer's last byte, so it bounds the handler too; none: no limit.
  std::optional<Duration> answer_write{};
  // At most this many open connections: a new one closes the connection that has waited for a request the
  // longest, else the one that has been reading its request the longest; when every connection is being
  // answered, the new one is closed at once. None: no cap.
  std::optional<std::size_t> max_connections{};
  // Bodies over kSmallBodySize share this many bytes, taken for the declared length (the whole body limit
  // when chunked) from the end of the header until the handler has answered; a body that does not fit is
  // refused with 503 and the connection closed. None: no shared bound.
  std::optional<std::size_t> body_budget{};
  // Decides once per accepted connection, from its two ends (ours, the peer's), whether its requests are
  // served, on the listener's strand before anything is read; a refused connection is answered 403
  // ("Connection: close") at once and closed, unregistered. None: all are served.
  std::function<bool(const boost::asio::ip::tcp::endpoint& local, const boost::asio::ip::tcp::endpoint& peer)>
      admit_connection{};
  // Reports of the server's own: an accept that failed (usually out of file descriptors; accepting goes on
  // after a pause) and an exception out of the handler for the request target `target`.
  std::function<void(const Error& failure)> accept_failed{};
  std::function<void(std::string_view target, std::string_view what)> handler_failed{};

  // For tests, to see and hold the server at points a race would reach only by luck; the service sets none.
  struct TestHooks {
    // Each time the hang-up watch of the request for `target` wakes up to look at its client again.
    std::function<void(std::string_view target)> watch_woke{};
    // Runs `start`, which starts the task of a registered connection on `strand`; called on the listener's
    // strand. None: started at once.
    std::function<void(const boost::asio::any_io_executor& strand, std::function<void()> start)> start_task{};
    // From Stop, once the limit has passed and every connection has been sent its cut-off.
    std::function<void()> cut_off_sent{};
  } test_hooks{};
};

// The bounds of the service's own servers (control and profiling): buffers of about 128 KiB per connection
// (header and read buffer) times the cap, plus the body budget.
inline constexpr std::size_t kServiceServerMaxConnections = 256;
inline constexpr std::size_t kServiceServerBodyBudget = 16 * 1024 * 1024;

class HttpServerCore {
 public:
  // Bodies up to this size never count against the body budget, so small calls are not refused while large
  // bodies are held.
  static constexpr std::size_t kSmallBodySize = 16 * 1024;

  HttpServerCore(boost::asio::any_io_executor network, HttpServerCoreSettings settings, HttpHandler handler);
  HttpServerCore(boost::asio::any_io_executor network, HttpServerCoreSettings settings,
                 WatchedHttpHandler handler);
  ~HttpServerCore();  // Stop with no time left
  HttpServerCore(const HttpServerCore&) = delete;
  HttpServerCore& operator=(const HttpServerCore&) = delete;

  // Opens, binds (with address reuse) and listens, runs `listening` with the port listened on, then accepts
  // on the network pool. The failure reads "listen tcp <shown_address>: <step>: <reason>"; after Stop it
  // reads "http: Server closed".
  Status Listen(const boost::asio::ip::tcp::endpoint& endpoint, std::string_view shown_address,
                const std::function<void(std::uint16_t port)>& listening = {});
  // As Listen, on `listening_fd`, a TCP socket another process bound and set listening for this one (the
  // service manager's); the server owns it from here on and closes it when it stops, or at once on failure.
  // Closing it leaves the other process's copy listening. The failure reads "listen tcp <shown_address>:
  // adopt: <reason>".
  Status Adopt(int listening_fd, std::string_view shown_address,
               const std::function<void(std::uint16_t port)>& listening = {});

  // Stops listening, closes idle connections and waits up to `limit` for running requests. When the limit
  // passes, the remaining connections are cut off ("context deadline exceeded", a time-out, is returned):
  // their sockets are closed, their clients marked gone (so work still queued for them is dropped, as after
  // a hang-up) and what their handlers await is cancelled; a handler already running on a blocking pool is
  // waited for. A connection whose task has not started yet is only closed. Returns only once no task of the
  // server is left. Later calls do nothing. Never from the network pool.
  Status Stop(std::chrono::steady_clock::duration limit);

  // The port listened on; 0 until listening.
  std::uint16_t Port() const { return port_.load(); }

 private:
  struct Connection;
  class BodyReservation;
  using ConnectionList = std::list<std::shared_ptr<Connection>>;
  enum class Admission { kServe, kFull, kStopping };
  // What a connection is doing, for the choice of whom to close when the cap is reached.
  enum class Phase { kWaiting, kReading, kAnswering };

  // Opens the listener with `open` and starts accepting, unless the server has stopped.
  Status StartListening(const std::function<Status()>& open,
                        const std::function<void(std::uint16_t port)>& listening);
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> ServeConnection(std::shared_ptr<Connection> connection);
  boost::asio::awaitable<std::optional<HttpAnswer>> Answer(const HttpRequest& request,
                                                           const ClientPresence& client);
  bool Admitted(const boost::asio::ip::tcp::socket& socket) const;
  Admission Register(const std::shared_ptr<Connection>& connection);
  void Unregister(const std::shared_ptr<Connection>& connection);
  // Moves the connection to `phase`; false once it was chosen to be closed to make room.
  bool EnterPhase(const std::shared_ptr<Connection>& connection, Phase phase);
  void Unlist(Connection& connection);  // with mutex_ held
  bool CloseOneToMakeRoom();            // with mutex_ held
  bool TryReserveBody(std::size_t bytes);
  void ReleaseBody(std::size_t bytes);
  // Runs `step` on the strand of every open connection.
  void ForEachConnection(const std::function<void(Connection&)>& step);
  void AcceptorTaskEnded();
  bool AllEnded() const;  // with mutex_ held

  const boost::asio::any_io_executor executor_;
  const HttpServerCoreSettings settings_;
  const WatchedHttpHandler handler_;
  boost::asio::strand<boost::asio::any_io_executor> acceptor_strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<std::uint16_t> port_{0};
  std::atomic<bool> stopping_{false};  // no new request is read
  std::atomic<bool> cut_off_{false};   // the stop's limit has passed

  // The server may go only once every task on the listener's strand and every connection task have ended.
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::set<std::shared_ptr<Connection>> connections_;
  // Connections waiting for a request and those reading one, each in the order they entered that phase.
  ConnectionList waiting_;
  ConnectionList reading_;
  std::size_t closing_to_make_room_ = 0;  // chosen to be closed, not yet ended
  std::atomic<std::size_t> body_bytes_reserved_{0};
  int acceptor_tasks_ = 0;  // the accept loop and the closing of the listener
  bool stopped_ = false;
};

// Sets a plain-text answer: the message and a line feed, "text/plain; charset=utf-8", "nosniff".
void SetPlainText(HttpAnswer& answer, boost::beast::http::status status, std::string_view message);
HttpAnswer PlainTextAnswer(boost::beast::http::status status, std::string_view message);

}  // namespace zelto::common
