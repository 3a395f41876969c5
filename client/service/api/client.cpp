/*
 * Sends requests to the cloud API. Each request is resolved against the discovered entry, checked
 * for a method token and an http(s) scheme, sent through one of two HttpClient instances, and its
 * answer parsed into a Response envelope. The system-roots client is built with the Client; a
 * client trusting the built-in CA pool is built at most once, on the first request to the host of
 * a self-ca record. A bearer token goes only to the https entry's own origin, and the envelope
 * keeps "data" as raw text.
 */
#include "client/service/api/client.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "client/service/api/entry_discovery.h"
#include "client/service/common/format.h"
#include "client/service/common/http/http_client.h"
#include "client/service/common/json_error.h"
#include "client/service/common/json_nesting.h"
#include "client/service/common/json_raw.h"
#include "client/service/common/owned.h"
#include "client/service/core/j6/websocket/ca_pool.h"
#include "client/service/log/log.h"

namespace zelto::api {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr std::chrono::seconds kKeepAlive{30};
constexpr std::chrono::seconds kMaxIdle{90};
constexpr std::size_t kIdleConnections = 10;
// 16 MiB, passed as max_body on every request.
constexpr std::size_t kMaxAnswerSize = std::size_t{16} << 20;
constexpr const char* kTimeoutVariable = "ZELTO_API_TIMEOUT_MS";

// The certificates of `store` as PEM text. The store itself is never handed over: the tunnel shares it.
std::string StorePem(X509_STORE* store) {
  std::string text;
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return text;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) PEM_write_bio_X509(out, cert);
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  if (size > 0) text.assign(data, static_cast<std::size_t>(size));
  BIO_free(out);
  return text;
}

// HTTP/1.1, IPv4, no redirects, TCP keep-alive, idle connections kept for reuse.
common::http::ClientOptions ClientOptions(std::chrono::milliseconds timeout, const std::string& user_agent,
                                          common::http::Trust trust) {
  return {.limits = {.total = timeout, .connect = kConnectTimeout},
          .trust = std::move(trust),
          .user_agent = user_agent,
          .tcp_keepalive = kKeepAlive,
          .idle_connections = kIdleConnections,
          .max_idle = kMaxIdle};
}

bool IsAbsolute(std::string_view path) {
  return path.starts_with("http://") || path.starts_with("https://");
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Origin {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> OriginOf(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return std::nullopt;
  Origin origin{Lower(parsed->scheme()), Lower(parsed->host_address()), parsed->port_number()};
  if (!parsed->has_port()) origin.port = origin.scheme == "https" ? 443 : origin.scheme == "http" ? 80 : 0;
  return origin;
}

// The message of a nlohmann exception without its "[json.exception.xxx.nnn] " prefix.
std::string JsonErrorText(const nlohmann::json::exception& error) {
  const std::string without_input = common::JSONErrorWithoutInput(error);
  std::string_view text = without_input;
  // For example, "[json.exception.parse_error.101] parse error ..." becomes "parse error ...".
  if (text.starts_with("[json.exception.")) {
    const auto end = text.find("] ");
    if (end != std::string_view::npos) text.remove_prefix(end + 2);
  }
  return std::string(text);
}

common::Result<Response> ParseEnvelope(const std::string& body) {
  nlohmann::json document;
  try {
    common::RefuseDeepJSON(body);
    document = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return common::Error(JsonErrorText(e));
  }
  if (!document.is_object())
    return common::Errorf("answer is a JSON %s, not an object", document.type_name());
  Response response;
  // A missing or null code leaves 0. Otherwise it must be an integer that fits in int64; an
  // unsigned value above INT64_MAX is refused, because get<int64_t> would wrap it.
  if (const auto code = document.find("code"); code != document.end() && !code->is_null()) {
    if (!code->is_number_integer() ||
        (code->is_number_unsigned() && code->get<std::uint64_t>() > std::uint64_t{INT64_MAX})) {
      return common::Error("\"code\" is not an integer");
    }
    response.Code = code->get<std::int64_t>();
  }
  // A missing or null message leaves it empty.
  if (const auto message = document.find("message"); message != document.end() && !message->is_null()) {
    if (!message->is_string()) return common::Error("\"message\" is not a string");
    response.Message = message->get<std::string>();
  }
  // The provider's payload goes on as it came: decoding and encoding it again would sort its keys and round
  // its long numbers.
  if (const auto data = common::RawObjectMember(body, "data")) response.Data = std::string(*data);
  return response;
}

}  // namespace

// An unset or empty variable gives 30 s. Trailing text, a non-number or a value of zero or less is
// logged and also falls back: "1500" gives 1.5 s, while "15ms" falls back.
std::chrono::milliseconds DefaultClientTimeout() {
  const char* text = std::getenv(kTimeoutVariable);
  if (text == nullptr || *text == '\0') return kDefaultTimeout;
  long long milliseconds = 0;
  const std::string_view value(text);
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), milliseconds);
  if (error != std::errc() || end != value.data() + value.size() || milliseconds <= 0) {
    log::Warn("[api] %s=%s ignored: not a positive number of milliseconds", kTimeoutVariable, value);
    return kDefaultTimeout;
  }
  return std::chrono::milliseconds(milliseconds);
}

bool IsMethodToken(std::string_view method) {
  return common::http::IsToken(method);
}

// The system-roots client is made here with default trust; the built-in CA client waits until a
// request needs it.
Client::Client(std::chrono::milliseconds timeout)
    : timeout_(timeout),
      user_agent_(common::Sprintf("zelto-api/1.0 (%s; %s)", "linux", "amd64")),
      system_roots_(std::make_unique<common::http::HttpClient>(ClientOptions(timeout, user_agent_, {}))) {}

Client::~Client() = default;

// call_once keeps construction race-free. When the pool yields no PEM the flag is still spent, so
// this returns null for the rest of this Client's life.
common::http::HttpClient* Client::BuiltinCaClient() {
  std::call_once(builtin_ca_once_, [this] {
    std::string pem = StorePem(j6::GetCaPool());
    if (pem.empty()) return;
    builtin_ca_ = std::make_unique<common::http::HttpClient>(
        ClientOptions(timeout_, user_agent_, {.ca_pem = std::move(pem)}));
  });
  return builtin_ca_.get();
}

std::string Client::buildURL(std::string_view path) {
  if (IsAbsolute(path)) return std::string(path);
  return GetUrl(path);
}

common::Result<Response> Client::Request(std::string_view method, std::string_view path,
                                         const nlohmann::ordered_json& body, std::string_view token) {
  const std::string entry = GetEntry();
  // Only a lower-case http(s) prefix is sent as given; anything else is joined to the entry read
  // once above.
  const std::string url = IsAbsolute(path) ? std::string(path) : JoinEntryPath(entry, path);

  std::optional<std::string> encoded;
  // A null or discarded body sends no encoded text. dump throws on invalid UTF-8 in strings, which
  // is reported as a marshal error.
  if (!body.is_null() && !body.is_discarded()) {
    try {
      encoded = body.dump();
    } catch (const nlohmann::json::exception& e) {
      return common::Errorf("failed to marshal body: %w", common::Error(JsonErrorText(e)));
    }
  }

  // Checked after encoding, so a marshal error is reported ahead of an invalid method.
  if (!IsMethodToken(method)) {
    return common::Errorf("failed to create request: %w", common::Errorf("invalid method %q", method));
  }
  const auto origin = OriginOf(url);
  if (!origin) return common::Errorf("failed to create request: %w", common::Errorf("invalid URL %q", url));
  if (origin->scheme != "http" && origin->scheme != "https") {
    return common::Errorf("failed to create request: %w",
                          common::Errorf("unsupported protocol scheme %q", origin->scheme));
  }

  // The built-in CA is chosen by host alone, comparing the record's lower-cased host with the
  // URL's. The token needs full origin equality with an https entry, so plain http to the same
  // host gets no token.
  const AntiblockConfig record = GetConfig();
  const auto record_host = UrlHost(record.Entry);
  const bool builtin_ca = record.SelfCA && record_host && Lower(*record_host) == origin->host;
  const bool to_entry = origin->scheme == "https" && OriginOf(entry) == origin;

  common::http::HttpClient* const http = builtin_ca ? BuiltinCaClient() : system_roots_.get();
  // Null only when the built-in pool produced no certificates.
  if (http == nullptr) {
    return common::Errorf("request failed: %w", common::Error("no built-in certificate authority"));
  }
  common::http::Request request{.method = std::string(method), .url = url};
  request.headers.push_back({"Content-Type", "application/json; charset=utf-8"});
  if (!token.empty() && to_entry)
    request.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  // Every method but GET and HEAD carries a body with its length, an empty one when there is none.
  request.has_body = method != "GET" && method != "HEAD";
  if (encoded) request.body = *encoded;
  request.max_body = kMaxAnswerSize;

  // An error carrying an HTTP status means the server answered; any other error means the transfer
  // failed, which the tests match by the "request failed: " prefix.
  auto answer = http->Do(request);
  if (!answer) {
    return common::Errorf(answer.error().HttpStatus() ? "failed to read response: %w" : "request failed: %w",
                          answer.error());
  }
  auto envelope = ParseEnvelope(answer->body);
  if (!envelope) return common::Errorf("failed to parse response: %w", envelope.error());
  return std::move(*envelope);
}

// Returns the instance installed as the owned module. The test environment emplaces it before any
// action runs.
Client& getDefaultClient() {
  return common::Owned<Client>::Get();
}

}  // namespace zelto::api
