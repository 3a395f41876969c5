#include "client/service/common/http_server_core.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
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
#include <utility>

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
// The whole answer to a refused caller, sent at once from the listener's strand.
constexpr std::string_view kRefusal =
    "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
    "Content-Length: 10\r\nConnection: close\r\n\r\nForbidden\n";

constexpr auto kTupleAwaitable = asio::as_tuple(asio::use_awaitable);

enum class RequestRead {
  kComplete,
  kPeerGone,   // closed, reset, timed out or cancelled: nothing to answer
  kTooLarge,   // over the parser's body limit: answer 413 and close
  kBusy,       // the body does not fit in the shared budget: answer 503 and close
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

// Takes over `fd`, a socket already listening; closes it when that fails.
Status AssignListener(tcp::acceptor& acceptor, int fd, std::string_view shown_address) {
  sockaddr_storage address{};
  socklen_t size = sizeof(address);
  boost::system::error_code ec;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ec.assign(errno, boost::system::system_category());
  } else {
    acceptor.assign(address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  }
  if (!ec) return {};
  ::close(fd);
  return Errorf("listen tcp %s: adopt: %s", shown_address, ec.message());
}

// Reads the header, answers "Expect: 100-continue", then reads the body. `header_read` runs once the header
// is in, before any body byte is awaited: the connection is no longer idle from then on, and a false from it
// refuses the body.
asio::awaitable<RequestRead> ReadRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         http::request_parser<http::string_body>& parser,
                                         const std::function<bool()>& header_read) {
  auto [header_error, header_bytes] =
      co_await http::async_read_header(stream, buffer, parser, kTupleAwaitable);
  if (header_error) co_return Classify(header_error);
  if (!header_read()) co_return RequestRead::kBusy;
  if (parser.is_done()) co_return RequestRead::kComplete;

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

// The bytes a body may hold, for the shared budget: the declared length, or the whole limit when the
// length is not declared; nothing for small bodies.
std::size_t BodyBytesToReserve(const http::request_parser<http::string_body>& parser, std::size_t small) {
  if (parser.is_done()) return 0;
  const std::size_t bytes = parser.content_length() ? static_cast<std::size_t>(*parser.content_length())
                                                    : static_cast<std::size_t>(kBodySizeLimit);
  return bytes > small ? bytes : 0;
}

// What the peer's end of a connection shows while a request is answered.
enum class PeerState {
  kHere,
  kDoneSending,  // an end of stream: a half close (shutdown of its sending side) or a full close
  kGone,         // reset, or both directions closed
};

PeerState ReadPeerState(int socket) {
  pollfd peer{.fd = socket, .events = POLLIN | POLLRDHUP, .revents = 0};
  if (::poll(&peer, 1, 0) <= 0) return PeerState::kHere;
  if ((peer.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return PeerState::kGone;
  if ((peer.revents & POLLRDHUP) != 0) return PeerState::kDoneSending;
  return PeerState::kHere;
}

// A peer that only shut down its sending side still reads; one that closed answers any byte sent to it with
// a reset. An interim answer, which HTTP/1.1 clients must accept before the final one, is such a byte.
// Sent only when nothing of ours is still on its way (that data asks the same question) and so whole; false
// when the sending failed because the peer has gone.
constexpr std::string_view kPresenceProbe = "HTTP/1.1 100 Continue\r\n\r\n";

bool ProbePeer(int socket) {
  int unsent = 0;
  if (::ioctl(socket, SIOCOUTQ, &unsent) != 0 || unsent != 0) return true;
  const ssize_t sent =
      ::send(socket, kPresenceProbe.data(), kPresenceProbe.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// Watches a connection from the end of its request until its answer is ready and marks the client gone once
// it has hung up: reset, or closed (found by a probe after its end of stream). A half close is no hang-up,
// and bytes of a next request hide nothing. Runs on the connection's strand.
//
// It wakes only when the client's end changes: a socket that stays readable (an end of stream, a next
// request's bytes) would complete every wait for readability at once. So the socket is watched through an
// epoll set of the watch's own that asks for no readability: for the end of stream while the client is
// here, then for an error or a hang-up only. Each wake-up moves the client a step on (here, done sending,
// gone), so a request wakes its watch at most twice.
class HangUpWatch : public std::enable_shared_from_this<HangUpWatch> {
 public:
  // `owner` keeps the socket alive while a wait is pending; `may_probe`: the client speaks HTTP/1.1 (an
  // HTTP/1.0 client must not be sent an interim answer, so its end of stream is taken as a half close).
  // `woke`, if set, runs at each wake-up.
  static std::shared_ptr<HangUpWatch> Start(tcp::socket& socket, std::shared_ptr<const void> owner,
                                            ClientPresence client, bool may_probe,
                                            std::function<void()> woke) {
    auto watch = std::shared_ptr<HangUpWatch>(
        new HangUpWatch(socket, std::move(owner), std::move(client), may_probe, std::move(woke)));
    watch->Look();
    return watch;
  }

  // Before the answer is written: no probe may go out any more, and the pending wait ends.
  void End() {
    active_ = false;
    boost::system::error_code ignored;
    changes_.close(ignored);
  }

 private:
  HangUpWatch(tcp::socket& socket, std::shared_ptr<const void> owner, ClientPresence client, bool may_probe,
              std::function<void()> woke)
      : socket_(socket),
        owner_(std::move(owner)),
        client_(std::move(client)),
        may_probe_(may_probe),
        woke_(std::move(woke)),
        changes_(socket.get_executor()) {}

  // Looks at the client's end, then waits for its next change. The set's readiness is judged at the wait
  // against what is asked for then, so a change between the look and the wait completes the wait at once.
  void Look() {
    const PeerState state = ReadPeerState(socket_.native_handle());
    if (state == PeerState::kGone) {
      client_.MarkGone();
      return;
    }
    if (state == PeerState::kDoneSending && may_probe_ && !probed_) {
      probed_ = true;
      if (!ProbePeer(socket_.native_handle()) || ReadPeerState(socket_.native_handle()) == PeerState::kGone) {
        client_.MarkGone();
        return;
      }
    }
    const std::uint32_t next_change = state == PeerState::kHere ? std::uint32_t{EPOLLRDHUP} : 0;
    if (!AskFor(next_change)) return;  // not watched further
    changes_.async_wait(asio::posix::descriptor_base::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& ec) {
                          if (ec || !self->active_) return;
                          if (self->woke_) self->woke_();
                          self->Look();
                        });
  }

  // Makes the watch's set report `events` of the socket besides its errors and hang-ups (always reported);
  // false when the set cannot be made.
  bool AskFor(std::uint32_t events) {
    epoll_event asked{.events = events, .data = {}};
    if (!changes_.is_open()) {
      const int set = ::epoll_create1(EPOLL_CLOEXEC);
      if (set < 0) return false;
      boost::system::error_code ec;
      changes_.assign(set, ec);
      if (ec) {
        ::close(set);
        return false;
      }
      return ::epoll_ctl(set, EPOLL_CTL_ADD, socket_.native_handle(), &asked) == 0;
    }
    return ::epoll_ctl(changes_.native_handle(), EPOLL_CTL_MOD, socket_.native_handle(), &asked) == 0;
  }

  tcp::socket& socket_;
  const std::shared_ptr<const void> owner_;
  const ClientPresence client_;
  const bool may_probe_;
  const std::function<void()> woke_;
  asio::posix::stream_descriptor changes_;  // the watch's epoll set, holding the socket alone
  bool probed_ = false;
  bool active_ = true;
};

// Answers a refused caller 403 without waiting and closes its socket: nothing of its request is read.
void RefuseAtOnce(tcp::socket& socket) {
  const int fd = socket.native_handle();
  // What the caller has sent so far is dropped unread (for TCP, MSG_TRUNC discards instead of copying, see
  // tcp(7)); left in the socket, it would make the close a reset that may destroy the answer before the
  // caller reads it. Whatever comes later meets a closed socket.
  (void)::recv(fd, nullptr, kHeaderSizeLimit, MSG_DONTWAIT | MSG_TRUNC);
  (void)::send(fd, kRefusal.data(), kRefusal.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

// One client connection. The stream and the flags are touched only on the connection's strand; the phase
// and the place in the server's lists only under the server's mutex. `waiting_for_request`: a stop may
// close it. `started`: its task runs, so its signal may be emitted (Asio's co_spawn throws outside the task,
// ending the process, when the signal comes before the task's first step). `ended`: its task is over, so its
// signal has no listener. `answering`: the client of the request being answered, marked gone when a stop
// cuts the connection off.
struct HttpServerCore::Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  asio::cancellation_signal cut_off;
  bool waiting_for_request = true;
  bool started = false;
  bool ended = false;
  std::optional<ClientPresence> answering;

  Phase phase = Phase::kWaiting;
  std::optional<ConnectionList::iterator> place;  // in waiting_ or reading_
  bool closing_to_make_room = false;
};

// A body's share of the budget, given back once the body is let go: when the handler has answered, or with
// the request that ends otherwise.
class HttpServerCore::BodyReservation {
 public:
  explicit BodyReservation(HttpServerCore& server) : server_(server) {}
  ~BodyReservation() { Release(); }
  void Release() {
    if (bytes_ > 0) server_.ReleaseBody(std::exchange(bytes_, 0));
  }
  BodyReservation(const BodyReservation&) = delete;
  BodyReservation& operator=(const BodyReservation&) = delete;

  bool Take(std::size_t bytes) {
    if (bytes == 0 || !server_.TryReserveBody(bytes)) return bytes == 0;
    bytes_ = bytes;
    return true;
  }

 private:
  HttpServerCore& server_;
  std::size_t bytes_ = 0;
};

HttpServerCore::HttpServerCore(asio::any_io_executor network, HttpServerCoreSettings settings,
                               HttpHandler handler)
    : HttpServerCore(std::move(network), std::move(settings),
                     [handler = std::move(handler)](const HttpRequest& request, const ClientPresence&) {
                       return handler(request);
                     }) {}

HttpServerCore::HttpServerCore(asio::any_io_executor network, HttpServerCoreSettings settings,
                               WatchedHttpHandler handler)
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
  return StartListening([&] { return ListenTcp(acceptor_, endpoint, shown_address); }, listening);
}

Status HttpServerCore::Adopt(int listening_fd, std::string_view shown_address,
                             const std::function<void(std::uint16_t port)>& listening) {
  bool adopted = false;
  Status started = StartListening(
      [&] {
        adopted = true;
        return AssignListener(acceptor_, listening_fd, shown_address);
      },
      listening);
  if (!adopted) ::close(listening_fd);
  return started;
}

Status HttpServerCore::StartListening(const std::function<Status()>& open,
                                      const std::function<void(std::uint16_t port)>& listening) {
  std::lock_guard lock(mutex_);
  if (stopped_) return Error(std::string(kServerClosed));
  if (Status opened = open(); !opened) return opened;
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
    auto [ec, accepted] = co_await acceptor_.async_accept(asio::make_strand(executor_), kTupleAwaitable);
    if (stopping_.load() || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      if (settings_.accept_failed) settings_.accept_failed(Error(ec.message()));
      asio::steady_timer pause(acceptor_strand_, kAcceptRetryDelay);
      co_await pause.async_wait(kTupleAwaitable);
      continue;
    }
    tcp::socket socket(std::move(accepted));
    if (!Admitted(socket)) {
      RefuseAtOnce(socket);
      continue;
    }
    auto connection = std::make_shared<Connection>(std::move(socket));
    const Admission admission = Register(connection);
    if (admission == Admission::kStopping) co_return;
    if (admission == Admission::kFull) continue;  // closed with the socket
    // The completion keeps the connection, and with it the signal whose slot the task is bound to, until
    // the task's last step: a stop's visit may otherwise end the connection while the task still clears
    // that slot.
    auto start = [this, connection] {
      asio::co_spawn(connection->stream.get_executor(), ServeConnection(connection),
                     asio::bind_cancellation_slot(connection->cut_off.slot(),
                                                  [connection](const std::exception_ptr&) {}));
    };
    if (settings_.test_hooks.start_task) {
      settings_.test_hooks.start_task(connection->stream.get_executor(), std::move(start));
    } else {
      start();
    }
  }
}

asio::awaitable<std::optional<HttpAnswer>> HttpServerCore::Answer(const HttpRequest& request,
                                                                  const ClientPresence& client) {
  try {
    co_return co_await handler_(request, client);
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

  connection->started = true;
  beast::tcp_stream& stream = connection->stream;
  beast::flat_buffer buffer;  // kept across requests: it may already hold the next one
  while (!stopping_.load() && EnterPhase(connection, Phase::kWaiting)) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderSizeLimit);
    parser.body_limit(kBodySizeLimit);
    BodyReservation body_reservation(*this);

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
      return EnterPhase(connection, Phase::kReading) &&
             body_reservation.Take(BodyBytesToReserve(parser, kSmallBodySize));
    });
    if (read == RequestRead::kPeerGone) break;
    if (read != RequestRead::kComplete) {
      HttpAnswer refusal = read == RequestRead::kTooLarge
                               ? PlainTextAnswer(http::status::payload_too_large, "Request Entity Too Large")
                           : read == RequestRead::kBusy
                               ? PlainTextAnswer(http::status::service_unavailable, "Server busy")
                               : PlainTextAnswer(http::status::bad_request, "Bad Request");
      refusal.keep_alive(false);
      co_await Write(stream, refusal, false);
      break;
    }
    if (!EnterPhase(connection, Phase::kAnswering)) break;

    if (settings_.answer_write) {
      stream.expires_after(*settings_.answer_write);
    } else {
      stream.expires_never();
    }
    HttpRequest request = parser.release();
    const ClientPresence client;
    connection->answering = client;
    std::function<void()> watch_woke;
    if (const auto& woke = settings_.test_hooks.watch_woke) {
      watch_woke = [woke, target = std::string(request.target())] { woke(target); };
    }
    const auto watch = HangUpWatch::Start(stream.socket(), connection, client, request.version() >= 11,
                                          std::move(watch_woke));
    std::optional<HttpAnswer> answer = co_await Answer(request, client);
    watch->End();
    connection->answering.reset();
    // The body is let go before the answer goes out, so a client that has read the answer finds its share
    // free again.
    std::string().swap(request.body());
    body_reservation.Release();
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

bool HttpServerCore::Admitted(const tcp::socket& socket) const {
  if (!settings_.admit_connection) return true;
  boost::system::error_code local_error;
  boost::system::error_code peer_error;
  const tcp::endpoint local = socket.local_endpoint(local_error);
  const tcp::endpoint peer = socket.remote_endpoint(peer_error);
  return !local_error && !peer_error && settings_.admit_connection(local, peer);
}

HttpServerCore::Admission HttpServerCore::Register(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  if (stopping_.load()) return Admission::kStopping;
  if (settings_.max_connections &&
      connections_.size() - closing_to_make_room_ >= *settings_.max_connections && !CloseOneToMakeRoom()) {
    return Admission::kFull;
  }
  connections_.insert(connection);
  connection->place = waiting_.insert(waiting_.end(), connection);
  return Admission::kServe;
}

void HttpServerCore::Unregister(const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(mutex_);
  Unlist(*connection);
  if (connection->closing_to_make_room) --closing_to_make_room_;
  connections_.erase(connection);
  if (AllEnded()) ended_.notify_all();
}

bool HttpServerCore::EnterPhase(const std::shared_ptr<Connection>& connection, Phase phase) {
  std::lock_guard lock(mutex_);
  if (connection->closing_to_make_room) return false;
  Unlist(*connection);
  connection->phase = phase;
  if (phase == Phase::kWaiting) connection->place = waiting_.insert(waiting_.end(), connection);
  if (phase == Phase::kReading) connection->place = reading_.insert(reading_.end(), connection);
  return true;
}

void HttpServerCore::Unlist(Connection& connection) {
  if (!connection.place) return;
  (connection.phase == Phase::kWaiting ? waiting_ : reading_).erase(*connection.place);
  connection.place.reset();
}

bool HttpServerCore::CloseOneToMakeRoom() {
  ConnectionList& list = waiting_.empty() ? reading_ : waiting_;
  if (list.empty()) return false;
  std::shared_ptr<Connection> chosen = list.front();
  Unlist(*chosen);
  chosen->closing_to_make_room = true;
  ++closing_to_make_room_;
  asio::post(chosen->stream.get_executor(), [chosen] {
    boost::system::error_code ignored;
    if (!chosen->ended) chosen->stream.socket().close(ignored);
  });
  return true;
}

bool HttpServerCore::TryReserveBody(std::size_t bytes) {
  if (!settings_.body_budget) return true;
  std::size_t reserved = body_bytes_reserved_.load();
  do {
    if (reserved + bytes > *settings_.body_budget) return false;
  } while (!body_bytes_reserved_.compare_exchange_weak(reserved, reserved + bytes));
  return true;
}

void HttpServerCore::ReleaseBody(std::size_t bytes) {
  if (settings_.body_budget) body_bytes_reserved_.fetch_sub(bytes);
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
  // As for a client that hung up: what its request still waits for (a queue of workers) is dropped.
  ForEachConnection([](Connection& connection) {
    boost::system::error_code ignored;
    connection.stream.socket().close(ignored);
    if (connection.answering) connection.answering->MarkGone();
    if (connection.started) connection.cut_off.emit(asio::cancellation_type::terminal);
  });
  if (settings_.test_hooks.cut_off_sent) settings_.test_hooks.cut_off_sent();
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
