// The engine behind one tunnel URL: at most one multiplexed session at a time, over one multipath
// connection whose paths are WebSocket connections to the URL's server addresses (round robin). The
// session is made on demand; two paths are kept active, a path whose score turns bad is replaced, and a
// failed session is thrown away and rebuilt on the next request. Failures per address and the session's
// health are reported to the events object of the options (tunnel_events.h).
//
//   auto dialer = newMultipathWSDialer(url, addrs, {.executor = io.get_executor()});
//   auto session = co_await dialer->getSession();     // on the executor
//   dialer->Close();                                   // from a plain thread: it waits for the event loop
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/conn_errors.h"
#include "client/service/core/j6/multipath/dialer_events.h"
#include "client/service/core/j6/multipath/multipath_conn.h"
#include "client/service/core/j6/mux/mux_session.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/tunnel_events.h"
#include "client/service/core/j6/tunnel_url.h"
#include "client/service/core/j6/websocket/ws_path_dialer.h"

namespace zelto::j6 {

struct DialerOptions {
  boost::asio::any_io_executor executor;
  std::shared_ptr<const J6Credentials> credentials = StoredCredentials();
  std::shared_ptr<const Clock> clock = SteadyClock();
  MultipathTimings multipath;
  WSTimings ws;
  MuxConfig mux;
  std::chrono::nanoseconds tcp_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds stagger_delay = std::chrono::milliseconds(500);  // before each extra path
  std::chrono::nanoseconds socks_timeout = std::chrono::seconds(5);
  std::shared_ptr<TunnelEvents> events;  // where this tunnel reports; none: nowhere
};

// "dialer closed"
common::Error ErrDialerClosed();

class multipathWSDialer final : public std::enable_shared_from_this<multipathWSDialer> {
 public:
  struct PrivateTag {};
  multipathWSDialer(PrivateTag, TunnelURL url, std::vector<std::string> addrs, DialerOptions options);

  // One flow: a new stream of the session with its SOCKS5 exchange (CONNECT, or UDP ASSOCIATE for a
  // network beginning with "udp"), bounded by 5 s. "dialer closed", "get session failed: %w", "retry get
  // session failed: %w", "open stream failed: %w" or "socks5 connect failed: %w".
  boost::asio::awaitable<common::Result<std::shared_ptr<NetConn>>> DialContext(std::string network,
                                                                               std::string address);

  // The live session, or a new one: "dialer closed", "client fatal error: %w" (a refused credential; the
  // authentication error has been reported), "all %d addresses failed, last error: %w" (the
  // all-addresses report has been made) or the failure of the random source.
  boost::asio::awaitable<common::Result<std::shared_ptr<MuxSession>>> getSession();
  // Throws the session away; the next getSession builds a new one.
  boost::asio::awaitable<void> closeSession();

  // Blocks for `mu`: from a plain thread only.
  std::optional<MultipathStats> GetMultipathStats();
  // Once; blocks until the event loop has ended, so never from the event loop nor an executor thread.
  common::Status Close();

  const std::string& logPrefix() const { return logPrefix_; }
  const std::vector<std::string>& Addrs() const { return addrs; }

 private:
  friend std::shared_ptr<multipathWSDialer> newMultipathWSDialer(TunnelURL, std::vector<std::string>,
                                                                 DialerOptions);
  void Start();
  boost::asio::awaitable<common::Result<std::shared_ptr<MuxSession>>> createSessionLocked();
  boost::asio::awaitable<void> ensurePathsLocked();
  boost::asio::awaitable<bool> createOnePath(bool may_report);
  boost::asio::awaitable<void> createStaggeredPaths(int n);
  void checkHealthBasedRebuildLocked();
  boost::asio::awaitable<void> ReplaceWorstPath(std::uint64_t worst_id);
  void closeSessionLocked();
  boost::asio::awaitable<common::Result<std::shared_ptr<MuxStream>>> OpenStream();
  boost::asio::awaitable<void> OnSocksTimeout();
  std::string nextAddr();
  bool closed() const { return closeCh.IsSet(); }
  // Runs a task of the dialer on its executor and blocks until it ends (event-loop handlers, Close).
  void RunBlocking(boost::asio::awaitable<void> task);
  void SpawnLocked(const char* name, boost::asio::awaitable<void> (multipathWSDialer::*body)());

  const TunnelURL url;
  const std::vector<std::string> addrs;
  const DialerOptions options_;
  const std::string logPrefix_;
  const TunnelReporter reports_;
  Signal closeCh;  // before the path dialer, whose dials end when it is set
  ConnErrorTable connErrors;
  WSPathDialer paths_;

  AsyncMutex mu;  // over multipathConn, session, sessionID and every change of paths
  std::shared_ptr<MultipathConn> multipathConn;
  std::shared_ptr<MuxSession> session;
  std::string sessionID;

  DialerEventLoop eventLoop;
  std::atomic<std::uint64_t> addrCounter{0};
  std::atomic<bool> replacing_{false};  // one path replacement at a time
};

// Builds the dialer and starts its event loop; connects nothing.
std::shared_ptr<multipathWSDialer> newMultipathWSDialer(TunnelURL url, std::vector<std::string> addrs,
                                                        DialerOptions options);

// 16 lower-case hexadecimal characters from 8 bytes of the secure random source.
common::Result<std::string> generateSessionID();

}  // namespace zelto::j6
