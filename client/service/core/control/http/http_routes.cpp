#include "client/service/core/control/http/http_routes.h"

#include <array>
#include <boost/url/parse.hpp>
#include <optional>
#include <string>

#include "client/service/api/actions.h"
#include "client/service/common/http_server_core.h"
#include "client/service/common/json_error.h"
#include "client/service/core/control/http/json_text.h"
#include "client/service/core/control/http/metrics.h"
#include "client/service/core/control/http/params.h"
#include "client/service/core/control/http/request_guards.h"
#include "client/service/core/control/http/router.h"
#include "client/service/log/log.h"

namespace zelto::control {

namespace http = boost::beast::http;

namespace {

constexpr std::string_view kStatusAction = "status";

// Body of POST /core.
struct CoreRequest {
  std::string action;
  nlohmann::json params;
  static constexpr auto Fields() {
    return std::tuple{Field("action", &CoreRequest::action), Field("params", &CoreRequest::params)};
  }
};

// Body of POST /api/exec; the parameters stay raw JSON for the cloud-API action.
struct ApiRequest {
  std::string action;
  nlohmann::json params{nlohmann::json::value_t::discarded};  // discarded: the request had none
  static constexpr auto Fields() {
    return std::tuple{Field("action", &ApiRequest::action), Field("params", &ApiRequest::params)};
  }
};

std::optional<common::Error> NotAnObject(const nlohmann::json& value, std::string_view field) {
  detail::DecodeContext context;
  context.Mismatch(value, field, "object");
  return common::Error(*context.first_error());
}

// The first JSON value of the body read into a T; a body without one is a failure like any other.
template <class T>
ParsedParams<T> DecodeBody(std::string_view body) {
  try {
    return DecodeJSON<T>(DecodeFirstJSONValue(body));
  } catch (const nlohmann::json::exception& e) {
    return ParsedParams<T>{T{}, common::Error(common::JSONErrorWithoutInput(e))};
  }
}

// Action parameters: a JSON object; null counts as an empty one.
ParsedParams<SRequestParams> DecodeParamsObject(nlohmann::json value, std::string_view field) {
  if (value.is_null()) return {nlohmann::json::object(), std::nullopt};
  if (!value.is_object()) return {nlohmann::json::object(), NotAnObject(value, field)};
  return {std::move(value), std::nullopt};
}

void SetJSON(HTTPResponse& response, const nlohmann::ordered_json& value, std::string_view failure_format,
             int indent = -1) {
  try {
    response.body() = EncodeJSON(value, indent) + "\n";
    response.set(http::field::content_type, "application/json");
  } catch (const nlohmann::json::exception& e) {
    log::Error(failure_format, common::Error(e.what()));
  }
}

// The interface's own log line for a control action, then the router.
SResponse ExecActionFromHTTP(std::string_view name, const SRequestParams& params) {
  if (name == kStatusAction) {
    log::Trace("[poll] action=%s", name);
  } else {
    log::Debug("[HTTP] execAction: %s", name);
  }
  return ExecAction(name, params);
}

void HandlePing(const HTTPRequest&, std::string_view, HTTPResponse& response) {
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "pong";
}

void HandleMetrics(const HTTPRequest&, std::string_view, HTTPResponse& response) {
  try {
    response.body() = EncodeJSON(BuildServiceMetrics(), 2) + "\n";
    response.set(http::field::content_type, "application/json");
    response.set(http::field::cache_control, "no-cache");
  } catch (const nlohmann::json::exception& e) {
    log::Error("[HTTP] Failed to encode metrics: %v", common::Error(e.what()));
    SetPlainTextError(response, http::status::internal_server_error, "Failed to encode metrics");
  }
}

void HandleAction(const HTTPRequest& request, std::string_view name, HTTPResponse& response) {
  if (request.method() != http::verb::post) {
    return SetPlainTextError(response, http::status::method_not_allowed, "Method not allowed");
  }
  if (name.empty()) return SetPlainTextError(response, http::status::bad_request, "Action required");
  log::Info("[HTTP] Action request: %s", name);

  SRequestParams params = nlohmann::json::object();
  // Only a body of declared, positive length is read; a chunked body is ignored.
  if (request.has_content_length() && !request.body().empty()) {
    auto decoded = DecodeBody<nlohmann::json>(request.body());
    if (!decoded.error) decoded = DecodeParamsObject(std::move(decoded.value), "");
    if (decoded.error) {
      log::Error("[HTTP] Failed to parse params: %v", *decoded.error);
      return SetPlainTextError(response, http::status::bad_request, "Invalid JSON body");
    }
    params = std::move(decoded.value);
  }
  SetJSON(response, ExecActionFromHTTP(name, params).ToJSON(), "[HTTP] Failed to encode response: %v");
}

void HandleCore(const HTTPRequest& request, std::string_view, HTTPResponse& response) {
  if (request.method() != http::verb::post) {
    return SetPlainTextError(response, http::status::method_not_allowed, "Method not allowed");
  }
  auto core = DecodeBody<CoreRequest>(request.body());
  if (!core.error) {
    auto params = DecodeParamsObject(std::move(core.value.params), "params");
    core.value.params = std::move(params.value);
    core.error = std::move(params.error);
  }
  if (core.error) {
    log::Error("[HTTP] /core: Failed to parse request: %v", *core.error);
    return SetPlainTextError(response, http::status::bad_request, "Invalid JSON body");
  }
  const std::string& action = core.value.action;
  if (action.empty()) return SetPlainTextError(response, http::status::bad_request, "Action required");
  if (action == kStatusAction) {
    log::Trace("[poll] /core: action=%s", action);
  } else {
    log::Debug("[HTTP] /core: action=%s", action);
  }
  SetJSON(response, ExecActionFromHTTP(action, core.value.params).ToJSON(),
          "[HTTP] /core: Failed to encode response: %v");
}

void HandleApiExec(const HTTPRequest& request, std::string_view, HTTPResponse& response) {
  if (request.method() != http::verb::post) {
    return SetPlainTextError(response, http::status::method_not_allowed, "Method not allowed");
  }
  const auto api = DecodeBody<ApiRequest>(request.body());
  if (api.error) {
    log::Error("[HTTP] /api/exec: Failed to parse request: %v", *api.error);
    return SetPlainTextError(response, http::status::bad_request, "Invalid JSON body");
  }
  if (api.value.action.empty())
    return SetPlainTextError(response, http::status::bad_request, "Action required");
  log::Debug("[HTTP] /api/exec: action=%s", api.value.action);
  const std::string raw_params =
      api.value.params.is_discarded() ? std::string() : EncodeJSON(api.value.params);
  // The cloud's payload is passed on as its text, so the answer is text too.
  response.body() = EscapeHTMLInJSON(api::ExecAction(api.value.action, raw_params).ToJSONText()) + "\n";
  response.set(http::field::content_type, "application/json");
}

Execution WorkersFor(std::string_view action) {
  return PaceOf(action) == ActionPace::Slow ? Execution::SlowWorkers : Execution::QuickWorkers;
}

Execution OnEventLoop(const HTTPRequest&, std::string_view) {
  return Execution::EventLoop;
}
Execution OnQuickWorkers(const HTTPRequest&, std::string_view) {
  return Execution::QuickWorkers;
}
// Every cloud call waits on the provider's servers.
Execution OnCloudWorkers(const HTTPRequest&, std::string_view) {
  return Execution::CloudWorkers;
}
Execution ForNamedAction(const HTTPRequest&, std::string_view name) {
  return WorkersFor(name);
}
// A body that does not decode is refused by the handler, quickly.
Execution ForActionInBody(const HTTPRequest& request, std::string_view) {
  const auto core = DecodeBody<CoreRequest>(request.body());
  return core.error ? Execution::QuickWorkers : WorkersFor(core.value.action);
}

enum class OriginPolicy { None, Check, CheckWithCrossOrigin };
// The JSON envelope the route's callers read.
enum class Envelope { None, Control, Cloud };

using RouteHandler = void (*)(const HTTPRequest&, std::string_view rest, HTTPResponse&);
using RouteExecution = Execution (*)(const HTTPRequest&, std::string_view rest);

struct Route {
  std::string_view path;
  bool takes_subtree;  // the path is a prefix and the rest of the request path goes to the handler
  OriginPolicy origin_policy;
  RouteExecution execution;
  RouteHandler handle;
  Envelope envelope;
};

constexpr std::array<Route, 5> kRoutes{{
    {"/ping", false, OriginPolicy::None, OnEventLoop, HandlePing, Envelope::None},
    {"/metrics", false, OriginPolicy::None, OnQuickWorkers, HandleMetrics, Envelope::None},
    {"/action/", true, OriginPolicy::Check, ForNamedAction, HandleAction, Envelope::Control},
    {"/core", false, OriginPolicy::CheckWithCrossOrigin, ForActionInBody, HandleCore, Envelope::Control},
    {"/api/exec", false, OriginPolicy::CheckWithCrossOrigin, OnCloudWorkers, HandleApiExec, Envelope::Cloud},
}};

struct Match {
  const Route* route = nullptr;
  std::string_view rest;
};

Match FindRoute(std::string_view path) {
  for (const Route& route : kRoutes) {
    if (route.takes_subtree ? path.starts_with(route.path) : path == route.path) {
      return {&route, path.substr(route.path.size())};
    }
  }
  return {};
}

// The percent-decoded path of the request target, without its query.
std::optional<std::string> DecodedPath(const HTTPRequest& request) {
  const auto target = boost::urls::parse_origin_form(request.target());
  if (!target) return std::nullopt;
  return target->path();
}

void AddCrossOriginHeaders(HTTPResponse& response, std::string_view origin) {
  response.set(http::field::access_control_allow_origin, origin);
  response.set(http::field::access_control_allow_methods, "GET, POST, PUT, DELETE, OPTIONS");
  response.set(http::field::access_control_allow_headers, "Content-Type, Authorization");
  response.set(http::field::access_control_allow_credentials, "true");
}

// The checks in front of every route, for the request's decoded `path`. The route the request may reach,
// with `response` holding the cross-origin headers it needs; or none, with `response` holding the answer (a
// refusal or a preflight's).
Match Screen(const HTTPRequest& request, const std::optional<std::string>& path, std::uint16_t port,
             bool router_mode, HTTPResponse& response) {
  // A page of another site that reached us through a DNS name rebound to 127.0.0.1 sends its own name.
  if (!router_mode && !IsLoopbackHost(request[http::field::host], port)) {
    SetPlainTextError(response, http::status::forbidden, "Forbidden");
    return {};
  }
  if (!path) {
    SetPlainTextError(response, http::status::bad_request, "Bad Request");
    return {};
  }
  const Match match = FindRoute(*path);
  if (!match.route) {
    SetPlainTextError(response, http::status::not_found, "404 page not found");
    return {};
  }
  const std::string_view origin = request[http::field::origin];
  if (match.route->origin_policy != OriginPolicy::None && !IsLocalOrigin(origin)) {
    SetPlainTextError(response, http::status::forbidden, "Forbidden");
    return {};
  }
  if (match.route->origin_policy == OriginPolicy::CheckWithCrossOrigin) {
    AddCrossOriginHeaders(response, origin);
    if (request.method() == http::verb::options) {
      response.result(http::status::no_content);
      return {};
    }
  }
  return match;
}

}  // namespace

void SetPlainTextError(HTTPResponse& response, http::status status, std::string_view message) {
  common::SetPlainText(response, status, message);
}

Execution HTTPRoutes::ExecutionFor(const HTTPRequest& request) const {
  const auto path = DecodedPath(request);
  const Match match = path ? FindRoute(*path) : Match{};
  return match.route ? match.route->execution(request, match.rest) : Execution::EventLoop;
}

HTTPResponse HTTPRoutes::Serve(const HTTPRequest& request) const {
  HTTPResponse response{http::status::ok, request.version()};
  const auto path = DecodedPath(request);
  const Match match = Screen(request, path, port_, router_mode_, response);
  if (match.route) match.route->handle(request, match.rest, response);
  return response;
}

HTTPResponse HTTPRoutes::Busy(const HTTPRequest& request) const {
  HTTPResponse response{http::status::ok, request.version()};
  const auto path = DecodedPath(request);
  const Match match = Screen(request, path, port_, router_mode_, response);
  if (!match.route) return response;
  constexpr std::string_view kBusyMessage = "Service busy, try again later";
  response.result(http::status::service_unavailable);
  switch (match.route->envelope) {
    case Envelope::None:
      SetPlainTextError(response, http::status::service_unavailable, kBusyMessage);
      break;
    case Envelope::Control:
      SetJSON(response, ErrorResponse(503, std::string(kBusyMessage)).ToJSON(),
              "[HTTP] Failed to encode response: %v");
      break;
    case Envelope::Cloud: {
      api::ActionResponse busy;
      busy.Code = 503;
      busy.Message = kBusyMessage;
      response.body() = busy.ToJSONText() + "\n";
      response.set(http::field::content_type, "application/json");
      break;
    }
  }
  return response;
}

}  // namespace zelto::control
