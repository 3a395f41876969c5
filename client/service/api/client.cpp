#include "client/service/api/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/url/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "client/service/api/capped_body.h"
#include "client/service/api/entry_discovery.h"
#include "client/service/common/curl_download.h"
#include "client/service/common/format.h"
#include "client/service/common/json_error.h"
#include "client/service/common/json_nesting.h"
#include "client/service/core/j6/websocket/ca_pool.h"
#include "client/service/log/log.h"

namespace zelto::api {
namespace {

constexpr std::chrono::seconds kDefaultTimeout{30};
constexpr std::chrono::seconds kConnectTimeout{30};
constexpr long kKeepAliveSeconds = 30;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kConnectionsPerHandle = 10;
constexpr std::size_t kIdleHandles = 10;
constexpr std::size_t kMaxAnswerSize = std::size_t{16} << 20;
constexpr const char* kTimeoutVariable = "ZELTO_API_TIMEOUT_MS";

// The trust store holding only the built-in CA (the tunnel's authority), as PEM text for libcurl. libcurl
// loads its roots into the connection's store after any SSL_CTX callback has run, so the store itself is
// never handed over: it would collect the system's roots, and the tunnel shares it.
const std::string& CaPoolPem() {
  static const std::string pem = [] {
    std::string text;
    X509_STORE* store = j6::GetCaPool();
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
  }();
  return pem;
}

// The built-in CA alone: neither the system's bundle nor its folder.
void TrustBuiltinCaOnly(CURL* curl) {
  const std::string& pem = CaPoolPem();
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
  curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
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
  if (const auto code = document.find("code"); code != document.end() && !code->is_null()) {
    if (!code->is_number_integer() ||
        (code->is_number_unsigned() && code->get<std::uint64_t>() > std::uint64_t{INT64_MAX})) {
      return common::Error("\"code\" is not an integer");
    }
    response.Code = code->get<std::int64_t>();
  }
  if (const auto message = document.find("message"); message != document.end() && !message->is_null()) {
    if (!message->is_string()) return common::Error("\"message\" is not a string");
    response.Message = message->get<std::string>();
  }
  if (const auto data = document.find("data"); data != document.end()) response.Data = data->dump();
  return response;
}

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

}  // namespace

// Idle easy handles keep their connections open for reuse; each pool serves one kind of trust, so a
// connection verified against one set of authorities never carries a request that needs the other.
class CurlHandlePool {
 public:
  explicit CurlHandlePool(bool builtin_ca) : builtin_ca_(builtin_ca) {}
  ~CurlHandlePool() {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
  }

  using Lease = std::unique_ptr<CURL, std::function<void(CURL*)>>;

  Lease Acquire() {
    CURL* handle = nullptr;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        handle = idle_.back();
        idle_.pop_back();
      }
    }
    if (handle == nullptr) {
      common::InitCurlOnce();
      handle = curl_easy_init();
      if (handle == nullptr) return Lease(nullptr, [](CURL*) {});
    } else {
      curl_easy_reset(handle);  // keeps the handle's open connections
    }
    if (builtin_ca_) TrustBuiltinCaOnly(handle);
    return Lease(handle, [this](CURL* used) { Release(used); });
  }

 private:
  void Release(CURL* handle) {
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

  const bool builtin_ca_;
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

bool IsMethodToken(std::string_view method) {
  if (method.empty()) return false;
  for (const char c : method) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

Client::Client(std::chrono::milliseconds timeout)
    : timeout_(timeout),
      user_agent_(common::Sprintf("zelto-api/1.0 (%s; %s)", "linux", "amd64")),
      system_roots_(std::make_unique<CurlHandlePool>(false)),
      builtin_ca_(std::make_unique<CurlHandlePool>(true)) {}

Client::~Client() = default;

std::string Client::buildURL(std::string_view path) {
  if (IsAbsolute(path)) return std::string(path);
  return GetUrl(path);
}

common::Result<Response> Client::Request(std::string_view method, std::string_view path,
                                         const nlohmann::ordered_json& body, std::string_view token) {
  const std::string entry = GetEntry();
  const std::string url = IsAbsolute(path) ? std::string(path) : JoinEntryPath(entry, path);

  std::optional<std::string> encoded;
  if (!body.is_null() && !body.is_discarded()) {
    try {
      encoded = body.dump();
    } catch (const nlohmann::json::exception& e) {
      return common::Errorf("failed to marshal body: %w", common::Error(JsonErrorText(e)));
    }
  }

  if (!IsMethodToken(method)) {
    return common::Errorf("failed to create request: %w", common::Errorf("invalid method %q", method));
  }
  const auto origin = OriginOf(url);
  if (!origin) return common::Errorf("failed to create request: %w", common::Errorf("invalid URL %q", url));
  if (origin->scheme != "http" && origin->scheme != "https") {
    return common::Errorf("failed to create request: %w",
                          common::Errorf("unsupported protocol scheme %q", origin->scheme));
  }

  const AntiblockConfig record = GetConfig();
  const auto record_host = UrlHost(record.Entry);
  const bool builtin_ca = record.SelfCA && record_host && Lower(*record_host) == origin->host;
  const bool to_entry = origin->scheme == "https" && OriginOf(entry) == origin;

  auto lease = (builtin_ca ? builtin_ca_ : system_roots_)->Acquire();
  if (!lease) return common::Errorf("failed to create request: %w", common::Error("curl_easy_init failed"));
  CURL* curl = lease.get();

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  const auto add_header = [&headers](const std::string& line) {
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  add_header("Content-Type: application/json; charset=utf-8");
  add_header("User-Agent: " + user_agent_);
  add_header("Expect:");
  if (!token.empty() && to_entry) add_header("Authorization: Bearer " + std::string(token));
  if (!headers) return common::Errorf("failed to create request: %w", common::Error("out of memory"));

  char error_text[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, kConnectionsPerHandle);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  const std::string method_text(method);
  if (encoded) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(encoded->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, encoded->c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  } else if (method_text == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (method_text == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    // An empty body with its length, as for any method that may carry one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text.c_str());
  }
  CappedBody answer(kMaxAnswerSize);
  CollectBody(curl, answer);

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (answer.overflowed) {
    return common::Errorf("failed to read response: %w",
                          common::Errorf("answer longer than %d bytes", kMaxAnswerSize));
  }
  if (code != CURLE_OK) {
    common::Error cause(error_text[0] != '\0' ? error_text : curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) cause.WithTimeout();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return common::Errorf(status != 0 ? "failed to read response: %w" : "request failed: %w", cause);
  }
  auto envelope = ParseEnvelope(answer.text);
  if (!envelope) return common::Errorf("failed to parse response: %w", envelope.error());
  return std::move(*envelope);
}

Client& getDefaultClient() {
  static Client client(DefaultClientTimeout());
  return client;
}

}  // namespace zelto::api
