#include "cmd/zelto-service/sentry_client.h"

#include <openssl/rand.h>
#include <pthread.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>

#include "client/service/common/format.h"
#include "client/service/common/http/http_client.h"
#include "client/service/common/secret_masking.h"

namespace zelto::cmd {
namespace {

constexpr std::size_t kMaxBreadcrumbs = 100;
constexpr std::size_t kMaxQueuedEvents = 64;
constexpr long kSendTimeoutMs = 10000;

double NowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string NewEventID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1) {
    const auto now = static_cast<unsigned long long>(NowSeconds() * 1e6);
    for (std::size_t i = 0; i < sizeof(bytes); ++i) bytes[i] = static_cast<unsigned char>(now >> (i % 8 * 8));
  }
  char text[33];
  for (std::size_t i = 0; i < sizeof(bytes); ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return std::string(text, 32);
}

nlohmann::json Scrubbed(const nlohmann::json& value) {
  if (value.is_string()) return common::MaskSecrets(value.get<std::string>());
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [key, item] : value.items()) out[key] = Scrubbed(item);
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(Scrubbed(item));
    return out;
  }
  return value;
}

// The event filter: no absolute source path of the build machine leaves the process.
void EmptyAbsolutePaths(nlohmann::json& event) {
  if (!event.contains("exception")) return;
  for (auto& exception : event["exception"]["values"]) {
    if (!exception.contains("stacktrace")) continue;
    for (auto& frame : exception["stacktrace"]["frames"]) {
      if (frame.contains("abs_path")) frame["abs_path"] = "";
    }
  }
}

nlohmann::json CrumbJSON(const SentryBreadcrumb& crumb) {
  return {{"timestamp", crumb.timestamp},
          {"category", crumb.category},
          {"message", crumb.message},
          {"level", crumb.level}};
}

}  // namespace

std::string SentryDsn::EnvelopeURL() const {
  return scheme + "://" + host + "/api/" + project_id + "/envelope/";
}

common::Result<SentryDsn> ParseSentryDsn(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return common::Errorf("invalid DSN: %s", parsed.error().message());
  SentryDsn dsn;
  dsn.scheme = parsed->scheme();
  dsn.public_key = parsed->user();
  dsn.host = parsed->encoded_host_and_port();
  std::string path = parsed->path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  dsn.project_id = path.substr(path.rfind('/') + 1);
  if (dsn.public_key.empty()) return common::Error("invalid DSN: no public key");
  if (dsn.project_id.empty()) return common::Error("invalid DSN: no project id");
  if (parsed->host().empty()) return common::Error("invalid DSN: no host");
  const std::string host = parsed->host();
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "[::1]";
  if (dsn.scheme != "https" && !(dsn.scheme == "http" && loopback)) {
    return common::Error("invalid DSN: the scheme must be https");
  }
  return dsn;
}

SentryClient::SentryClient(SentryDsn dsn, SentryOptions options)
    : dsn_(std::move(dsn)), options_(std::move(options)) {
  sender_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "error-reports");
    SendLoop();
  });
}

SentryClient::~SentryClient() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  sender_.join();
}

void SentryClient::SetTag(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  tags_[key] = value;
}

void SentryClient::SetUser(const std::string& id) {
  std::lock_guard lock(mutex_);
  user_id_ = id;
}

void SentryClient::AddBreadcrumb(SentryBreadcrumb crumb) {
  if (crumb.timestamp == 0) crumb.timestamp = NowSeconds();
  std::lock_guard lock(mutex_);
  breadcrumbs_.push_back(std::move(crumb));
  if (breadcrumbs_.size() > kMaxBreadcrumbs) breadcrumbs_.pop_front();
}

nlohmann::json SentryClient::BuildEvent(nlohmann::json body, const SentryScope& scope) {
  nlohmann::json event = std::move(body);
  event["event_id"] = NewEventID();
  event["timestamp"] = NowSeconds();
  event["platform"] = "native";
  event["environment"] = options_.environment;
  event["release"] = options_.release;
  event["level"] = scope.level.empty() ? "error" : scope.level;
  nlohmann::json crumbs = nlohmann::json::array();
  {
    std::lock_guard lock(mutex_);
    event["tags"] = tags_;
    if (!user_id_.empty()) event["user"] = {{"id", user_id_}};
    for (const SentryBreadcrumb& crumb : breadcrumbs_) crumbs.push_back(CrumbJSON(crumb));
  }
  for (const auto& [key, value] : scope.tags) event["tags"][key] = value;
  for (const SentryBreadcrumb& crumb : scope.breadcrumbs) crumbs.push_back(CrumbJSON(crumb));
  event["breadcrumbs"] = {{"values", crumbs}};
  if (!scope.contexts.empty()) event["contexts"] = scope.contexts;
  nlohmann::json scrubbed = Scrubbed(event);
  EmptyAbsolutePaths(scrubbed);
  return scrubbed;
}

void SentryClient::CaptureException(const std::string& type, const std::string& value,
                                    std::vector<SentryFrame> frames, const SentryScope& scope) {
  nlohmann::json exception = {{"type", type}, {"value", value}};
  if (!frames.empty()) {
    // Sentry lists the innermost frame last.
    nlohmann::json list = nlohmann::json::array();
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      nlohmann::json frame = {{"function", it->function}, {"abs_path", it->abs_path}};
      if (!it->filename.empty()) frame["filename"] = it->filename;
      if (it->line != 0) frame["lineno"] = it->line;
      list.push_back(std::move(frame));
    }
    exception["stacktrace"] = {{"frames", std::move(list)}};
  }
  Enqueue(BuildEvent({{"exception", {{"values", {exception}}}}}, scope));
}

void SentryClient::CaptureMessage(const std::string& message, const SentryScope& scope) {
  Enqueue(BuildEvent({{"message", {{"formatted", message}}}}, scope));
}

void SentryClient::Enqueue(nlohmann::json event) {
  const std::string payload = event.dump();
  const nlohmann::json header = {{"event_id", event["event_id"]}};
  const nlohmann::json item = {{"type", "event"}, {"length", payload.size()}};
  std::string envelope = header.dump() + "\n" + item.dump() + "\n" + payload + "\n";
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= kMaxQueuedEvents) queue_.pop_front();
    queue_.push_back(std::move(envelope));
  }
  changed_.notify_all();
}

bool SentryClient::Flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return queue_.empty() && in_flight_ == 0; });
}

void SentryClient::SendLoop() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) return;
    std::string envelope = std::move(queue_.front());
    queue_.pop_front();
    ++in_flight_;
    lock.unlock();
    Send(envelope);
    lock.lock();
    --in_flight_;
    changed_.notify_all();
  }
}

bool SentryClient::Send(const std::string& envelope) {
  common::http::Request request{
      .method = "POST",
      .url = dsn_.EnvelopeURL(),
      .headers = {{"Content-Type", "application/x-sentry-envelope"},
                  {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=" + options_.client_name +
                                        ", sentry_key=" + dsn_.public_key}},
      .body = envelope,
      .has_body = true,
      .on_body = [](std::string_view) { return common::Status(); }};  // the answer is not needed
  const auto answer =
      common::http::Fetch(request, {.limits = {.total = std::chrono::milliseconds(kSendTimeoutMs),
                                               .connect = std::chrono::milliseconds(kSendTimeoutMs)}});
  return answer.ok() && !answer->stopped && answer->status >= 200 && answer->status < 300;
}

}  // namespace zelto::cmd
