// A small client of the Sentry error-reporting protocol: events are queued, sent as envelopes over HTTPS by
// a thread of their own, and dropped when they cannot be sent. Every text of an event is scrubbed
// of URL credentials, token parameters and e-mail addresses before it is queued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::cmd {

// https://<public key>@<host>[:port]/<project id>. Plain http is accepted for loopback hosts only (a
// local ingest in tests).
struct SentryDsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with the port when one is given
  std::string project_id;

  std::string EnvelopeURL() const;
};
common::Result<SentryDsn> ParseSentryDsn(std::string_view dsn);

struct SentryOptions {
  std::string environment;
  std::string release;
  std::string client_name;  // "zelto-service/<version>"
};

struct SentryBreadcrumb {
  std::string category;
  std::string message;
  std::string level;
  double timestamp = 0;  // Unix seconds
};

struct SentryFrame {
  std::string function;
  std::string abs_path;  // the event filter empties it before sending
  std::string filename;
  unsigned line = 0;
};

// What one capture adds to the process-wide scope; nothing of it reaches other events.
struct SentryScope {
  std::string level;  // "error", "fatal", ...
  std::map<std::string, std::string> tags;
  nlohmann::json contexts = nlohmann::json::object();
  std::vector<SentryBreadcrumb> breadcrumbs;
};

class SentryClient {
 public:
  SentryClient(SentryDsn dsn, SentryOptions options);
  ~SentryClient();  // stops the sender; queued events are dropped
  SentryClient(const SentryClient&) = delete;
  SentryClient& operator=(const SentryClient&) = delete;

  void SetTag(const std::string& key, const std::string& value);
  void SetUser(const std::string& id);
  void AddBreadcrumb(SentryBreadcrumb crumb);

  void CaptureException(const std::string& type, const std::string& value, std::vector<SentryFrame> frames,
                        const SentryScope& scope);
  void CaptureMessage(const std::string& message, const SentryScope& scope);

  // Waits until every queued event has been sent (or dropped) or `limit` has passed; answers whether the
  // queue ran empty.
  bool Flush(std::chrono::milliseconds limit);

  // The event as it would be sent: global scope, then `scope`, then scrubbing and the frame filter.
  nlohmann::json BuildEvent(nlohmann::json body, const SentryScope& scope);

 private:
  void Enqueue(nlohmann::json event);
  void SendLoop();
  bool Send(const std::string& envelope);

  const SentryDsn dsn_;
  const SentryOptions options_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::string> tags_;
  std::string user_id_;
  std::deque<SentryBreadcrumb> breadcrumbs_;
  std::deque<std::string> queue_;
  int in_flight_ = 0;
  bool stopping_ = false;
  std::thread sender_;
};

}  // namespace zelto::cmd
