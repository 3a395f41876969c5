// The service's loopback HTTP/1.1 interface (routes in http_routes.h).
//
//   auto server = NewHTTPServer({network.executor()});
//   if (auto started = server->Start(); !started) { /* log flushed by the caller */ exit(1); }
//   ...
//   server->Stop();  // graceful, at most 5 s
//
// One task per connection on the network pool, requests on a connection served in turn; open connections
// are capped and a request's header and body must arrive in time (worker_lane.h, http_server_core.h).
// Handlers that may block run on the server's own worker threads, in three lanes: the quick ones (/metrics,
// status, stop and most actions), the slow actions (network repair, rule updates, memory dumps) and the cloud
// calls, so that neither a slow action nor a silent cloud ever holds up /ping, a status poll, a stop or a
// repair. Each lane's queue is bounded: a full one answers 503 at once. An exception escaping a handler ends
// only its own connection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/platform/local_callers.h"

namespace zelto::control {

// Where the server's sockets run; the pool outlives the server. Its handlers run on threads it owns.
struct ServerThreads {
  boost::asio::any_io_executor network;
};

class HTTPServer {
 public:
  // `addr` is "host:port" (port 0 picks a free port). In router mode every Host header is accepted, since
  // clients on the network name the router by its own address, and callers on the network are served.
  // Local callers are served when they are root, the service's own user or a user `sessions` admits
  // (platform/local_callers.h); the rest are answered 403. With `passed_listener`, a socket the service
  // manager holds listening on `addr` for the service, the server serves on that one and binds none of its
  // own.
  HTTPServer(std::string addr, bool router_mode, ServerThreads threads,
             std::optional<int> passed_listener = std::nullopt,
             platform::SessionLookup sessions = platform::LoginSessions());
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  // Seals the action table and listens; returns once the listener is up. A failure to listen (the common
  // case: another instance holds the port) is logged and returned; the service then ends with exit code 1.
  common::Status Start();

  // Stops listening, closes idle connections and waits up to 5 s for running requests. The time limit passing
  // is returned as an error ("context deadline exceeded"); the remaining connections are then closed when the
  // server is destroyed. The worker threads are joined.
  common::Status Stop();

  const std::string& Addr() const;
  // The port listened on, once started.
  std::uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where the service's server listens: 127.0.0.1:1777, or 0.0.0.0:1777 in router mode (when
// /etc/openwrt_release exists).
boost::asio::ip::tcp::endpoint ServiceControlAddress();

// The service's server on ServiceControlAddress(), on `passed_listener` when the service manager handed one
// over for that address.
std::unique_ptr<HTTPServer> NewHTTPServer(ServerThreads threads,
                                          std::optional<int> passed_listener = std::nullopt);

}  // namespace zelto::control
