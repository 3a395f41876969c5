// The independent tunnel server j6-testd (tests/peers/j6server), started for one test and ended by its
// pid. Its event log (JSON lines) is the oracle for what our client put on the wire.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/core/j6/websocket/ca_pool.h"
#include "tests/support/test_support.h"

namespace zelto::j6::testing {

// The test PKI of the peer, made once per process: ca.pem, server.pem/.key, foreign-ca.pem, foreign.pem/.key.
const std::filesystem::path& TestCerts();

// The tunnel's trust for as long as it lives: the peer's test authority (ca.pem) through J6_ANTIBLOCK_CA,
// in a TunnelTrust installed as the service installs its own.
class PeerTrust {
 public:
  PeerTrust();

 private:
  zelto::testing::ScopedEnv ca_;
  common::OwnedModule<TunnelTrust> trust_;
};

class J6Peer {
 public:
  // Runs `j6-testd server <arguments> -log <file>` and waits for its "ready" record.
  explicit J6Peer(const std::vector<std::string>& arguments);
  ~J6Peer();
  J6Peer(const J6Peer&) = delete;
  J6Peer& operator=(const J6Peer&) = delete;

  // The address a listener of `kind` ("wss", "ws", "echo") was given, in order of the command line.
  std::vector<std::string> Listeners(const std::string& kind) const;
  // The log records whose "ev" is `event`.
  std::vector<nlohmann::json> Records(const std::string& event) const;
  // Polls the log until `condition` holds for the records of `event` (bounded; false when it never does).
  bool WaitFor(const std::string& event,
               const std::function<bool(const std::vector<nlohmann::json>&)>& condition) const;
  pid_t Pid() const { return pid_; }

 private:
  zelto::testing::ScopedTempDir dir_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

}  // namespace zelto::j6::testing
