// What the configuration keeps in memory for the process: the lock of its writes, the device identity once
// read, and the token set in this process. The service owns it for its run; in a test process the test main
// does. Reaching it without an owner ends the process (common::Owned).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

namespace zelto::config {

struct ConfigState {
  // Serialises every read-modify-write of "tunnel-config" and "self_hosted_tunnels".
  std::mutex config_writes;

  std::once_flag identity_read;  // the identity is read from storage, or made, once
  std::shared_mutex identity_lock;
  std::string identity;

  std::shared_mutex token_lock;
  std::string token;  // empty until a token is set in this process
};

}  // namespace zelto::config
