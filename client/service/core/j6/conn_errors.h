// The failure records of a dialer's server addresses: an address has a record only while its connection
// attempts fail. Once an address fails more often than its category allows, every further failure raises
// the connection-error report, until a successful upgrade clears the record.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/j6/connection_error.h"
#include "client/service/core/j6/tunnel_events.h"

namespace zelto::j6 {

class ConnErrorTable {
 public:
  ConnErrorTable(std::string logPrefix, TunnelReporter reports)
      : logPrefix_(std::move(logPrefix)), reports_(std::move(reports)) {}

  // With `may_report` false the report is held back (a spare path failed while the session still has
  // an active one: the tunnel works, so the VPN manager must not react).
  void recordConnectionError(const std::string& address, const common::Error& error, bool may_report);
  void clearConnectionError(const std::string& address);
  void clearAllConnectionErrors();
  // Failures over all records: Retries + 1 each.
  int countTotalTries() const;

 private:
  const std::string logPrefix_;
  const TunnelReporter reports_;
  mutable std::shared_mutex connErrorsMu;
  std::map<std::string, ConnectionError> connErrors;
};

}  // namespace zelto::j6
