// The routes of the loopback HTTP interface and the checks in front of them. Pure request-to-answer code: the
// server (http_server.h) reads requests, runs Serve where ExecutionFor says, and writes the answers.
//
//   /ping         any method   "pong"
//   /metrics      any method   the metrics document
//   /action/NAME  POST         the control action NAME           Origin check
//   /core         POST         {action, params} control action   Origin check, cross-origin headers
//   /api/exec     POST         {action, params} cloud-API action Origin check, cross-origin headers
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>

namespace zelto::control {

using HTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HTTPResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Where a request is served: cheap answers on the event loop; handlers that may block on workers, the quick
// ones (metrics, status, stop and the like) apart from the slow ones (downloads, a network repair, a memory
// dump), and cloud calls apart from both, so that slow work never holds the threads a status poll or a stop
// needs and a silent cloud never holds up a repair.
enum class Execution { EventLoop, QuickWorkers, SlowWorkers, CloudWorkers };

class HTTPRoutes {
 public:
  // `port` is the port the server listens on, for the Host check; in router mode every Host is accepted.
  HTTPRoutes(std::uint16_t port, bool router_mode) : port_(port), router_mode_(router_mode) {}

  Execution ExecutionFor(const HTTPRequest& request) const;

  // The whole answer: status, headers and body. Exceptions of action handlers pass through.
  HTTPResponse Serve(const HTTPRequest& request) const;

  // The answer when the request's workers are too busy to take it: 503 with the route's JSON envelope
  // (code 503 and a message), after the same Host and Origin checks and with the same cross-origin headers
  // as Serve, so that every caller can read it.
  HTTPResponse Busy(const HTTPRequest& request) const;

 private:
  std::uint16_t port_;
  bool router_mode_;
};

// A plain-text error answer: the message and a line feed, "text/plain; charset=utf-8", "nosniff".
void SetPlainTextError(HTTPResponse& response, boost::beast::http::status status, std::string_view message);

}  // namespace zelto::control
