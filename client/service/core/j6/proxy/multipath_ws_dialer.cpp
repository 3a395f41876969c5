/*
 * Keeps one multiplexed session alive over a multipath connection whose paths are WebSocket dials
 * to the configured addresses, and opens SOCKS5 flows over it. A request runs DialContext, then
 * OpenStream, then getSession, which either reuses the session and tops up its paths or builds a
 * new one in createSessionLocked. Every method ending in Locked expects `mu` to be held, because
 * `mu` guards multipathConn, session and sessionID. The multipath connection's callbacks only
 * queue events on eventLoop. The loop's handlers then run dialer tasks on the executor through
 * RunBlocking, so they block the loop's thread until each task ends.
 */
#include "client/service/core/j6/proxy/multipath_ws_dialer.h"

#include <openssl/rand.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <cctype>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/j6/multipath/multipath_net_conn.h"
#include "client/service/core/j6/socks5/socks5_connect.h"
#include "client/service/log/log.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;

// The number of active paths ensurePathsLocked works toward; once it is reached, a pass checks
// path health instead of adding paths.
constexpr int kTargetPaths = 2;
// A path is replaced only when its score is strictly above this value and it has a valid RTT.
constexpr double kReplaceScore = 5.0;
// Passed to the DialerEventLoop constructor.
constexpr std::size_t kEventQueue = 32;

std::string MakeLogPrefix(const TunnelURL& url, std::size_t addr_count) {
  return common::Sprintf("[multipath-dialer] [%s://%s%s] [%d addrs]", url.UseTLS() ? "wss" : "ws", url.Host,
                         "/j6v3", addr_count);
}

// Shared by every path dial of the dialer; its reporter wraps the same events object as the
// dialer's own reports_.
UpgradeSettings MakeUpgradeSettings(const TunnelURL& url, const std::string& prefix,
                                    const DialerOptions& options) {
  UpgradeSettings settings;
  settings.url = url;
  settings.logPrefix = prefix;
  settings.credentials = options.credentials;
  settings.clock = options.clock;
  settings.handshake_timeout = options.handshake_timeout;
  settings.ws = options.ws;
  settings.reports = TunnelReporter(options.events);
  return settings;
}

}  // namespace

common::Error ErrDialerClosed() {
  return common::Error("dialer closed", common::ErrorKind::kClosed);
}

common::Result<std::string> generateSessionID() {
  unsigned char bytes[8];
  // No fallback: servers merge paths by this id, so a guessable one would let paths of two sessions meet.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return common::Error("secure random source failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  // Each byte gives two digits, high nibble first: byte 0xa5 appends "a5", so 8 bytes make 16
  // characters.
  for (const unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0x0f];
  }
  return id;
}

// The initialisers read the members url and addrs, not the moved-from parameters. This works only
// because those members are declared earlier. paths_ likewise receives closeCh after it has been
// constructed.
multipathWSDialer::multipathWSDialer(PrivateTag, TunnelURL url_in, std::vector<std::string> addrs_in,
                                     DialerOptions options)
    : url(std::move(url_in)),
      addrs(std::move(addrs_in)),
      options_(std::move(options)),
      logPrefix_(MakeLogPrefix(url, addrs.size())),
      reports_(options_.events),
      connErrors(logPrefix_, reports_),
      paths_(options_.executor, MakeUpgradeSettings(url, logPrefix_, options_), connErrors, closeCh,
             options_.tcp_timeout),
      mu(options_.executor),
      eventLoop(kEventQueue) {}

// Start calls shared_from_this, which cannot run inside the constructor, so construction must go
// through this function.
std::shared_ptr<multipathWSDialer> newMultipathWSDialer(TunnelURL url, std::vector<std::string> addrs,
                                                        DialerOptions options) {
  auto dialer = std::make_shared<multipathWSDialer>(multipathWSDialer::PrivateTag{}, std::move(url),
                                                    std::move(addrs), std::move(options));
  dialer->Start();
  return dialer;
}

void multipathWSDialer::Start() {
  // The handlers hold the dialer weakly: the loop belongs to it and stops with it.
  std::weak_ptr<multipathWSDialer> weak = shared_from_this();
  // There are three handlers, in order: state change, path shortage and session close.
  eventLoop.SetHandlers(
      [reports = reports_](MultipathState old_state, MultipathState new_state) {
        reports.triggerMultipathStateChangeCallback(old_state, new_state);
      },
      [weak](int active, int total) {
        auto self = weak.lock();
        if (!self) return;
        log::Info("%s EventLoop: PathShortage active=%d, total=%d, triggering ensurePaths", self->logPrefix_,
                  active, total);
        // Runs one ensurePaths pass under `mu` and waits for it. It does nothing when the dialer
        // is closed or there is no multipath connection.
        self->RunBlocking([](std::shared_ptr<multipathWSDialer> dialer) -> asio::awaitable<void> {
          auto guard = co_await dialer->mu.Lock();
          if (dialer->closed() || !dialer->multipathConn) co_return;
          co_await dialer->ensurePathsLocked();
        }(self));
      },
      [weak] {
        auto self = weak.lock();
        if (!self) return;
        log::Info("%s EventLoop: CloseSession triggered", self->logPrefix_);
        self->RunBlocking(self->closeSession());
      });
  eventLoop.Start();
}

// use_future makes get() wait on the calling thread until the coroutine finishes on the executor,
// and it rethrows any exception the task let escape.
void multipathWSDialer::RunBlocking(asio::awaitable<void> task) {
  asio::co_spawn(options_.executor, std::move(task), asio::use_future).get();
}

std::string multipathWSDialer::nextAddr() {
  // The counter is incremented before use, so the first call picks index 1. With 3 addresses the
  // calls give 1, 2, 0, 1, and so on. fetch_add hands concurrent callers distinct indices.
  const std::uint64_t n = addrCounter.fetch_add(1) + 1;
  return addrs[n % addrs.size()];
}

asio::awaitable<common::Result<std::shared_ptr<NetConn>>> multipathWSDialer::DialContext(
    std::string network, std::string address) {
  // Keeps the dialer alive across every suspension below.
  auto self = shared_from_this();
  if (closed()) {
    log::Debug("%s DialContext: dialer closed, rejecting request to %s://%s", logPrefix_, network, address);
    co_return ErrDialerClosed();
  }
  auto stream = co_await OpenStream();
  if (!stream) co_return stream.error();
  (void)(*stream)->SetDeadline(options_.mux.clock->Now() + options_.socks_timeout);
  auto conn = co_await socks5Connect(*stream, network, address);
  (void)(*stream)->SetDeadline(std::nullopt);
  if (!conn) {
    log::Error("%s DialContext: SOCKS5 connect to %s://%s failed: %v", logPrefix_, network, address,
               conn.error());
    // A time-out anywhere in the error chain may throw the session away; any other SOCKS5 failure
    // leaves it in place.
    if (conn.error().IsTimeoutInChain()) co_await OnSocksTimeout();
    co_return common::Errorf("socks5 connect failed: %w", conn.error());
  }
  log::Trace("%s DialContext: connected to %s://%s", logPrefix_, network, address);
  co_return std::move(*conn);
}

// A stream of the session; a session that cannot open one is replaced once.
asio::awaitable<common::Result<std::shared_ptr<MuxStream>>> multipathWSDialer::OpenStream() {
  auto session_now = co_await getSession();
  if (!session_now) {
    log::Error("%s DialContext: Failed to get session: %v", logPrefix_, session_now.error());
    co_return common::Errorf("get session failed: %w", session_now.error());
  }
  auto stream = co_await (*session_now)->OpenStream();
  if (stream) co_return std::move(*stream);
  log::Debug("%s DialContext: Failed to open stream, session may be closed: %v", logPrefix_, stream.error());
  // Closing makes the next getSession build a fresh session. After a second failure the session is
  // closed again, so a later request starts from a new one.
  co_await closeSession();
  auto retry = co_await getSession();
  if (!retry) {
    log::Error("%s DialContext: Retry get session failed: %v", logPrefix_, retry.error());
    co_return common::Errorf("retry get session failed: %w", retry.error());
  }
  auto second = co_await (*retry)->OpenStream();
  if (second) co_return std::move(*second);
  log::Error("%s DialContext: Retry open stream failed: %v", logPrefix_, second.error());
  co_await closeSession();
  co_return common::Errorf("open stream failed: %w", second.error());
}

// A SOCKS5 time-out with no other stream in the session means the session is dead: rebuild it.
asio::awaitable<void> multipathWSDialer::OnSocksTimeout() {
  int streams = 0;
  {
    // The guard's scope ends before closeSession, which takes `mu` itself.
    auto guard = co_await mu.Lock();
    if (session && !session->IsClosed()) streams = session->NumStreams();
  }
  if (streams > 0) {
    log::Warn("%s DialContext: SOCKS5 timeout detected, but %d active streams exist, keeping session alive",
              logPrefix_, streams);
    co_return;
  }
  log::Warn("%s DialContext: SOCKS5 timeout with no active streams, closing session to trigger rebuild",
            logPrefix_);
  co_await closeSession();
}

asio::awaitable<common::Result<std::shared_ptr<MuxSession>>> multipathWSDialer::getSession() {
  auto self = shared_from_this();
  // Checked once before waiting for `mu` and again after, since Close may set the signal while
  // this task waits.
  if (closed()) co_return ErrDialerClosed();
  auto guard = co_await mu.Lock();
  if (closed()) co_return ErrDialerClosed();
  if (session && !session->IsClosed()) {
    log::Trace("%s getSession: reusing existing session (sessionID: %s)", logPrefix_, sessionID);
    // Every reuse runs an ensurePaths pass, so callers top up missing paths or trigger a health
    // replacement.
    co_await ensurePathsLocked();
    co_return session;
  }
  log::Trace("%s getSession: no valid session, creating new", logPrefix_);
  auto created = co_await createSessionLocked();
  if (!created) co_return created.error();
  // Stored only on success; a failure leaves the previous null or closed session in place.
  session = *created;
  co_return session;
}

// Caller holds `mu`. Each attempt gets a fresh session id and a fresh multipath connection, and
// this replaces any earlier multipathConn pointer.
asio::awaitable<common::Result<std::shared_ptr<MuxSession>>> multipathWSDialer::createSessionLocked() {
  if (closed()) {
    log::Debug("%s createSession: dialer closed, aborting session creation", logPrefix_);
    co_return ErrDialerClosed();
  }
  auto id = generateSessionID();
  if (!id) {
    log::Error("%s createSession: no session id: %v", logPrefix_, id.error());
    co_return common::Errorf("generate session id: %w", id.error());
  }
  sessionID = *id;
  log::Trace("%s createSession: sessionID=%s", logPrefix_, sessionID);
  multipathConn =
      NewMultipathConn(options_.executor, {WithPathMaxAge(std::chrono::nanoseconds(0)),
                                           WithClock(options_.clock), WithTimings(options_.multipath)});
  std::weak_ptr<multipathWSDialer> weak = shared_from_this();
  // These callbacks only queue events; the shortage and state handling happens on the event loop's
  // thread.
  multipathConn->SetPathShortageCallback([weak](int active, int total) {
    auto self = weak.lock();
    if (!self) return;
    log::Trace("%s PathShortageCallback: sending event (active=%d, total=%d)", self->logPrefix_, active,
               total);
    self->eventLoop.Send(DialerEventType::kPathShortage, PathShortagePayload{active, total});
  });
  multipathConn->SetStateChangeCallback([weak](MultipathState old_state, MultipathState new_state) {
    auto self = weak.lock();
    if (!self) return;
    log::Trace("%s StateChangeCallback: sending event (%v -> %v)", self->logPrefix_, ToString(old_state),
               ToString(new_state));
    self->eventLoop.Send(DialerEventType::kStateChange, StateChangePayload{old_state, new_state});
  });

  std::optional<common::Error> lastErr;
  bool clientFatal = false;
  int attempts = 0;
  // Each address is tried at most once, in nextAddr order. With 3 addresses and a fresh counter,
  // the order is 1, 2, 0.
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    if (closed()) {
      log::Debug("%s createSession: dialer closed during iteration, aborting", logPrefix_);
      (void)multipathConn->Close();
      multipathConn.reset();
      co_return ErrDialerClosed();
    }
    const std::string addr = nextAddr();
    ++attempts;
    log::Trace("%s createSession: trying WebSocket to %s (%d/%d)", logPrefix_, addr, attempts, addrs.size());
    // The last argument allows this dial to report its failure, unlike a spare path made while
    // another one still works.
    auto conn = co_await paths_.createWebSocketConn(addr, sessionID, true);
    if (!conn) {
      lastErr = conn.error();
      // A refused credential ends the loop, so no further address is dialed. The test expects a
      // single accept for this reason.
      if (IsClientFatalError(&conn.error())) {
        log::Warn("%s createSession: client fatal error detected (401/402/403), stopping retry: %v",
                  logPrefix_, conn.error());
        clientFatal = true;
        break;
      }
      log::Warn("%s createSession: addr %s failed: %v, trying next...", logPrefix_, addr, conn.error());
      continue;
    }
    // A connection that cannot join the multipath connection is closed before the next address is
    // tried.
    if (auto added = multipathConn->AddPath(*conn); !added) {
      (void)(*conn)->Close();
      log::Warn("%s createSession: add path failed: %v, trying next...", logPrefix_, added.error());
      lastErr = added.error();
      continue;
    }
    auto mux = NewMuxClient(options_.executor, MultipathNetConn(multipathConn), options_.mux);
    // A mux failure stops trying addresses, and its error is reported as the last error of the
    // all-addresses report.
    if (!mux) {
      lastErr = mux.error();
      break;
    }
    connErrors.clearAllConnectionErrors();
    log::Info("%s createSession: session ready via %s (sessionID=%s)", logPrefix_, addr, sessionID);
    // Runs as a separate task because this caller holds `mu`. The task waits for the lock, so the
    // second path is added after getSession returns.
    SpawnLocked("j6.ensurePaths", &multipathWSDialer::ensurePathsLocked);
    co_return *mux;
  }

  // Every failed attempt tears down the multipath connection, so multipathConn is null whenever no
  // session exists.
  if (multipathConn) (void)multipathConn->Close();
  multipathConn.reset();
  const common::Error last = lastErr.value_or(common::Error("no address tried"));
  if (closed()) {
    log::Debug("%s createSession: dialer closed after all attempts, skipping callback", logPrefix_);
    co_return ErrDialerClosed();
  }
  if (clientFatal) {
    log::Info(
        "%s createSession: client fatal error, skipping AllAddrsFailed callback (AuthErrorCallback already "
        "triggered)",
        logPrefix_);
    co_return common::Errorf("client fatal error: %w", last);
  }
  int total = connErrors.countTotalTries();
  // Falls back to this call's attempts when the error table holds no counts. The table keeps its
  // counts across calls, which is why the test sees 3, 6, then 9 tries.
  if (total == 0) total = attempts;
  log::Error("%s createSession: all %d addresses failed, totalTries=%d, lastError=%v", logPrefix_,
             addrs.size(), total, last);
  reports_.triggerAllAddrsFailedCallback(addrs, last, total);
  co_return common::Errorf("all %d addresses failed, last error: %w", addrs.size(), last);
}

// Starts `body` on a task of its own that first takes `mu`.
void multipathWSDialer::SpawnLocked(const char* name, asio::awaitable<void> (multipathWSDialer::*body)()) {
  asio::co_spawn(
      options_.executor,
      [](std::shared_ptr<multipathWSDialer> self, asio::awaitable<void> (multipathWSDialer::*run)(),
         const char* task) -> asio::awaitable<void> {
        auto guard = co_await self->mu.Lock();
        // The session may have been closed while this task waited for the lock.
        if (self->closed() || !self->multipathConn) co_return;
        log::Trace("%s %s: running", self->logPrefix_, task);
        co_await ((*self).*run)();
      }(shared_from_this(), body, name),
      asio::detached);
}

asio::awaitable<void> multipathWSDialer::ensurePathsLocked() {
  if (!multipathConn) co_return;
  const int active = multipathConn->ActivePathCount();
  // With enough paths, the pass only checks whether the worst path should be replaced.
  if (active >= kTargetPaths) {
    checkHealthBasedRebuildLocked();
    co_return;
  }
  log::Debug("%s ensurePaths: Active paths (%d) below minimum (%d), need to create %d more", logPrefix_,
             active, kTargetPaths, kTargetPaths - active);
  // While a path still works, a failing spare must not make the VPN manager react.
  if (!co_await createOnePath(active == 0)) co_return;
  // active is read before the inline path is made. With 0 active, one path is made here and 1 more
  // is staggered. With 1 active, the path made here is the only one. If the inline path fails,
  // nothing is staggered.
  const int needed = 1 - active;
  if (needed > 0) {
    asio::co_spawn(options_.executor, createStaggeredPaths(needed), asio::detached);
  }
}

// Touches multipathConn, so callers hold `mu`. It returns false on a failed dial or a failed add;
// in the second case it closes the new connection first.
asio::awaitable<bool> multipathWSDialer::createOnePath(bool may_report) {
  const std::string addr = nextAddr();
  auto conn = co_await paths_.createWebSocketConn(addr, sessionID, may_report);
  if (!conn) {
    log::Warn("%s createOnePath: Failed to create WebSocket to %s: %v", logPrefix_, addr, conn.error());
    co_return false;
  }
  if (auto added = multipathConn->AddPath(*conn); !added) {
    (void)(*conn)->Close();
    log::Warn("%s createOnePath: Failed to add path: %v", logPrefix_, added.error());
    co_return false;
  }
  log::Info("%s createOnePath: New path added via %s (active: %d/%d)", logPrefix_, addr,
            multipathConn->ActivePathCount(), kTargetPaths);
  co_return true;
}

asio::awaitable<void> multipathWSDialer::createStaggeredPaths(int n) {
  auto self = shared_from_this();
  for (int round = 1; round <= n; ++round) {
    // Each round waits stagger_delay before dialing. The wait returns false when closeCh is set,
    // which ends the task.
    if (!co_await SleepUnless(options_.clock->RealDuration(options_.stagger_delay), closeCh)) {
      if (closed()) log::Debug("%s createStaggeredPaths: dialer closed, stopping", logPrefix_);
      co_return;
    }
    auto guard = co_await mu.Lock();
    if (!multipathConn || closed()) co_return;
    // The count is re-read under the lock, since other tasks may have added paths while this one
    // slept.
    const int active = multipathConn->ActivePathCount();
    if (active >= kTargetPaths) {
      log::Debug("%s createStaggeredPaths: already have enough paths (%d/%d), stopping", logPrefix_, active,
                 kTargetPaths);
      co_return;
    }
    log::Debug("%s createStaggeredPaths: creating backup path %d (active: %d/%d)", logPrefix_, round, active,
               kTargetPaths);
    // Failures are not retried within the round; the loop simply goes on to its next round.
    co_await createOnePath(active == 0);
  }
}

void multipathWSDialer::checkHealthBasedRebuildLocked() {
  if (!multipathConn) return;
  const auto worst = multipathConn->WorstActivePath();
  if (!worst || !(worst->Score > kReplaceScore) || !worst->HasValidRTT) return;
  // One replacement at a time; a burst of requests must not open a path each.
  if (replacing_.exchange(true)) return;
  log::Info(
      "%s checkHealthBasedRebuild: worst path#%d score %.2f exceeds threshold %.2f, creating replacement",
      logPrefix_, worst->ID, worst->Score, kReplaceScore);
  asio::co_spawn(options_.executor, ReplaceWorstPath(worst->ID),
                 [self = shared_from_this()](const std::exception_ptr&) { self->replacing_ = false; });
}

asio::awaitable<void> multipathWSDialer::ReplaceWorstPath(std::uint64_t worst_id) {
  auto self = shared_from_this();
  auto guard = co_await mu.Lock();
  if (!multipathConn || closed()) co_return;
  // The path may have recovered or gone while the task waited for `mu`.
  const auto worst = multipathConn->WorstActivePath();
  if (!worst || worst->ID != worst_id || !(worst->Score > kReplaceScore) || !worst->HasValidRTT ||
      multipathConn->ActivePathCount() < kTargetPaths) {
    co_return;
  }
  // The replacement is added before the bad path is drained, so the active count never drops for
  // the swap. If the dial fails, the bad path stays.
  if (!co_await createOnePath(false)) co_return;
  log::Info("%s checkHealthBasedRebuild: marking unhealthy path#%d as draining", logPrefix_, worst_id);
  multipathConn->DrainPath(worst_id);
}

asio::awaitable<void> multipathWSDialer::closeSession() {
  auto self = shared_from_this();
  auto guard = co_await mu.Lock();
  closeSessionLocked();
}

void multipathWSDialer::closeSessionLocked() {
  // The session is closed before the multipath connection it runs over. Both pointers are reset,
  // so the next getSession builds anew.
  if (session) (void)session->Close();
  session.reset();
  if (multipathConn) (void)multipathConn->Close();
  multipathConn.reset();
  log::Debug("%s closeSession: Session and multipathConn closed", logPrefix_);
}

std::optional<MultipathStats> multipathWSDialer::GetMultipathStats() {
  std::shared_ptr<MultipathConn> conn;
  RunBlocking([](std::shared_ptr<multipathWSDialer> self,
                 std::shared_ptr<MultipathConn>& out) -> asio::awaitable<void> {
    auto guard = co_await self->mu.Lock();
    // Only the pointer is copied under the lock. The copy keeps the connection alive while Stats
    // runs outside `mu`, even if closeSession resets the member meanwhile. It returns nullopt
    // before any session exists.
    out = self->multipathConn;
  }(shared_from_this(), conn));
  if (!conn) return std::nullopt;
  return conn->Stats();
}

common::Status multipathWSDialer::Close() {
  // Set returns false when the signal is already set, so a second call returns at once. Setting it
  // first ends path dials and stagger sleeps under way. Those tasks then release `mu`, which lets
  // closeSession take it, and the event loop is stopped last.
  if (!closeCh.Set()) return {};
  log::Info("%s Close: closing dialer", logPrefix_);
  RunBlocking(closeSession());
  eventLoop.Stop();
  return {};
}

}  // namespace zelto::j6
