// The profiling endpoint: the pages of pprof_pages.h on 127.0.0.1:6060, for developers, served on the network
// pool. The service starts it as its last core module and stops it first on the way down.
//
//   debug::ProfilingEndpoint profiling(debug::ServiceProfilingAddress());
//   profiling.Start(network.executor());   // later calls do nothing
//   ...
//   profiling.Stop();                      // graceful, at most 5 s; nothing when never started
//
// A taken port costs one error line; the service goes on without profiling.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "client/service/common/http_server_core.h"
#include "client/service/core/platform/local_callers.h"

namespace zelto::debug {

// 127.0.0.1:6060, where developers and pprof look for the service's pages.
boost::asio::ip::tcp::endpoint ServiceProfilingAddress();

// One profiling server; its destructor stops it. It serves root, the service's own user and the users
// `sessions` admits (platform/local_callers.h); other local accounts are answered 403 right after accept.
// Its connections and bodies are bounded as the control interface's are. With `passed_listener`, a socket the
// service manager holds listening on `endpoint` for the service, it serves on that one and binds none.
class ProfilingEndpoint {
 public:
  explicit ProfilingEndpoint(boost::asio::ip::tcp::endpoint endpoint,
                             std::optional<int> passed_listener = std::nullopt,
                             platform::SessionLookup sessions = platform::LoginSessions());
  ~ProfilingEndpoint();
  ProfilingEndpoint(const ProfilingEndpoint&) = delete;
  ProfilingEndpoint& operator=(const ProfilingEndpoint&) = delete;

  // The first call creates the server and serves it on `network`, which outlives the endpoint or its Stop;
  // later calls do nothing. Returns once listening has succeeded or failed.
  void Start(boost::asio::any_io_executor network);
  // Shuts the server down when there is one (at most 5 s).
  void Stop();

  // The port listened on; 0 before listening or when listening failed.
  std::uint16_t Port();

 private:
  const boost::asio::ip::tcp::endpoint endpoint_;
  std::optional<int> passed_listener_;  // until Start hands it to the server
  const platform::SessionLookup sessions_;
  std::mutex mutex_;
  std::unique_ptr<common::HttpServerCore> server_;  // set by the first Start, never cleared
};

}  // namespace zelto::debug
