#include "client/service/core/j6/conn_errors.h"

#include <mutex>
#include <optional>

#include "client/service/log/log.h"

namespace zelto::j6 {

void ConnErrorTable::recordConnectionError(const std::string& address, const common::Error& error,
                                           bool may_report) {
  std::optional<ConnectionError> exceeded;
  {
    std::unique_lock lock(connErrorsMu);
    const ErrorCategory category = ClassifyError(&error);
    auto [it, created] = connErrors.try_emplace(address, ConnectionError{error, category, address, 0});
    ConnectionError& record = it->second;
    if (!created) {
      record.Err = error;
      record.Category = category;
      record.IncrementRetries();
    }
    const int limit = RetryLimit(record.Category);
    const bool shouldRetry = record.ShouldRetry();
    log::Debug("%s recordConnectionError: addr=%s, category=%s, retries=%d/%d, shouldRetry=%v", logPrefix_,
               address, ToString(record.Category), record.Retries, limit, shouldRetry);
    if (!shouldRetry) exceeded = record;
  }
  if (!exceeded) return;
  log::Warn("%s recordConnectionError: addr=%s exceeded retry limit (category=%s, retries=%d)", logPrefix_,
            address, ToString(exceeded->Category), exceeded->Retries);
  if (!may_report) {
    log::Debug("%s recordConnectionError: addr=%s not reported, the session still has an active path",
               logPrefix_, address);
    return;
  }
  reports_.triggerConnectionErrorCallback(*exceeded);
}

void ConnErrorTable::clearConnectionError(const std::string& address) {
  std::unique_lock lock(connErrorsMu);
  connErrors.erase(address);
}

void ConnErrorTable::clearAllConnectionErrors() {
  std::unique_lock lock(connErrorsMu);
  connErrors.clear();
}

int ConnErrorTable::countTotalTries() const {
  std::shared_lock lock(connErrorsMu);
  int total = 0;
  for (const auto& [address, record] : connErrors) total += record.Retries + 1;
  return total;
}

}  // namespace zelto::j6
