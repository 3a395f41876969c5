#include "client/service/core/speedtest/http_session.h"

#include <ldns/ldns.h>

#include "client/service/common/curl_download.h"
#include "client/service/common/format.h"
#include "client/service/core/dns/dns_message.h"
#include "client/service/core/dns/upstream_exchange.h"
#include "client/service/core/network/tun/bound_dialer.h"
#include "client/service/core/network/tun/curl_binding.h"

namespace zelto::speedtest {
namespace {

using common::Error;
using common::Errorf;
using common::Result;

// Idle connections are dropped after this long, as the direct client's transport does.
constexpr long kIdleConnectionSeconds = 90;
constexpr long kConnectionsPerHost = 10;

struct UrlParts {
  std::string host;
  std::string port;
};

Result<UrlParts> SplitUrl(const std::string& url) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return Error("cannot parse URLs");
  UrlParts parts;
  char* host = nullptr;
  char* port = nullptr;
  const bool ok = curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(parsed, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    parts.host = host;
    parts.port = port;
  }
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(parsed);
  if (!ok) return Errorf("invalid URL %q", url);
  return parts;
}

bool IsAddressLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host.starts_with('[') ? host.substr(1, host.size() - 2) : host, ec);
  return !ec;
}

// The first IPv4 address of `name`, asked of the direct upstreams over sockets bound to the physical
// interface.
Result<std::string> ResolveDirect(const std::string& name) {
  ldns_rdf* owner = ldns_dname_new_frm_str(name.c_str());
  if (owner == nullptr) return Errorf("invalid host name %q", name);
  dns::PacketPtr query(ldns_pkt_query_new(owner, LDNS_RR_TYPE_A, LDNS_RR_CLASS_IN, LDNS_RD));
  if (!query) return Errorf("invalid host name %q", name);
  ldns_pkt_set_random_id(query.get());
  dns::PlainSocketDialer dialer([](int fd, const sockaddr& target) -> common::Status {
    if (target.sa_family != AF_INET) return tun::DefaultDialer().Control(fd, std::nullopt);
    const auto& in = reinterpret_cast<const sockaddr_in&>(target);
    return tun::DefaultDialer().Control(fd, boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr)));
  });
  auto reply =
      dns::QueryWithDialerUdp(*query, dns::DefaultDirectUpstreams(),
                              [&dialer](const std::string& address) { return dialer.DialUdp(address); });
  if (!reply) return Errorf("lookup %s: %w", name, reply.error());
  const ldns_rr_list* answers = ldns_pkt_answer(reply->get());
  for (size_t i = 0; answers != nullptr && i < ldns_rr_list_rr_count(answers); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != LDNS_RR_TYPE_A || ldns_rr_rd_count(rr) < 1) continue;
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    std::string address = text != nullptr ? text : "";
    free(text);
    if (!address.empty()) return address;
  }
  return Errorf("lookup %s: no addresses found", name);
}

}  // namespace

Result<std::chrono::milliseconds> TransferContext::RequestLimit() const {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
  if (left.count() <= 0) return Error("speed test time limit reached").WithTimeout();
  return std::min(left, request_limit_);
}

Result<std::string> TransferContext::ResolveEntry(const std::string& url) {
  if (!direct_) return std::string();
  auto parts = SplitUrl(url);
  if (!parts) return parts.error();
  if (IsAddressLiteral(parts->host)) return std::string();
  std::string address;
  {
    std::lock_guard lock(mu_);
    if (auto it = resolved_.find(parts->host); it != resolved_.end()) address = it->second;
  }
  if (address.empty()) {
    auto found = ResolveDirect(parts->host);
    if (!found) return found.error();
    address = *found;
    std::lock_guard lock(mu_);
    resolved_[parts->host] = address;
  }
  return parts->host + ":" + parts->port + ":" + address;
}

struct HttpSession::Sink {
  std::string* body = nullptr;  // kept when set, else counted and dropped
  size_t max_body = 0;
  bool too_long = false;
  const std::string* upload = nullptr;
  size_t upload_offset = 0;
};

namespace {

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HttpSession::Sink*>(user);
  const size_t length = size * count;
  if (sink->body != nullptr) {
    if (sink->body->size() + length > sink->max_body) {
      sink->too_long = true;
      return 0;
    }
    sink->body->append(data, length);
  }
  return length;
}

size_t ReadUpload(char* buffer, size_t size, size_t count, void* user) {
  auto* sink = static_cast<HttpSession::Sink*>(user);
  const size_t left = sink->upload->size() - sink->upload_offset;
  const size_t length = std::min(left, size * count);
  std::memcpy(buffer, sink->upload->data() + sink->upload_offset, length);
  sink->upload_offset += length;
  return length;
}

int WatchTransfer(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  const auto* watch = static_cast<const TransferWatch*>(user);
  return watch->keep_going(downloaded, uploaded) ? 0 : 1;
}

}  // namespace

HttpSession::HttpSession(TransferContext& context) : context_(context) {
  common::InitCurlOnce();
  curl_ = curl_easy_init();
}

HttpSession::~HttpSession() {
  if (curl_ != nullptr) curl_easy_cleanup(curl_);
  curl_slist_free_all(resolve_);
}

Result<bool> HttpSession::Perform(const std::string& url, Sink& sink, const TransferWatch* watch) {
  if (curl_ == nullptr) return Error("cannot start an HTTP request");
  auto limit = context_.RequestLimit();
  if (!limit) return limit.error();
  auto entry = context_.ResolveEntry(url);
  if (!entry) return entry.error();
  if (!entry->empty()) {
    curl_slist_free_all(resolve_);
    resolve_ = curl_slist_append(nullptr, entry->c_str());
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  const bool upload = sink.upload != nullptr;
  common::ApplyDownloadOptions(curl_, url.c_str(), {.total = *limit, .connect = *limit}, error_buffer);
  curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve_);
  curl_easy_setopt(curl_, CURLOPT_MAXCONNECTS, kConnectionsPerHost);
  curl_easy_setopt(curl_, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &sink);
  if (upload) {
    curl_easy_setopt(curl_, CURLOPT_POST, 1L);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sink.upload->size()));
    curl_easy_setopt(curl_, CURLOPT_READFUNCTION, &ReadUpload);
    curl_easy_setopt(curl_, CURLOPT_READDATA, &sink);
  }
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, watch != nullptr ? 0L : 1L);
  curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, watch != nullptr ? &WatchTransfer : nullptr);
  curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, watch);
  if (context_.direct()) tun::BindCurlToPhysicalInterface(curl_);

  const CURLcode code = curl_easy_perform(curl_);
  if (code == CURLE_ABORTED_BY_CALLBACK) return false;
  if (code == CURLE_WRITE_ERROR && sink.too_long) return Errorf("answer longer than %d bytes", sink.max_body);
  if (code != CURLE_OK) {
    Error failure(error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code));
    if (code == CURLE_OPERATION_TIMEDOUT) failure.WithTimeout();
    return failure;
  }
  long status = 0;
  curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200)
    return Errorf("%s answered status %d", url, status).WithHttpStatus(static_cast<int>(status));
  return true;
}

Result<std::string> HttpSession::Get(const std::string& url, size_t max_body) {
  std::string body;
  Sink sink{.body = &body, .max_body = max_body};
  auto done = Perform(url, sink, nullptr);
  if (!done) return done.error();
  return body;
}

Result<bool> HttpSession::Download(const std::string& url, const TransferWatch& watch) {
  Sink sink;
  return Perform(url, sink, &watch);
}

Result<bool> HttpSession::Upload(const std::string& url, const std::string& body,
                                 const TransferWatch& watch) {
  Sink sink{.upload = &body};
  return Perform(url, sink, &watch);
}

}  // namespace zelto::speedtest
