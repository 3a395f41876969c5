// Building blocks for tests that change a namespace's network: an uplink (a veth pair with addresses and
// default routes) between two namespaces, command output for `ip -j` oracles, and a private resolver file.
//
//   ScopedNetns client("zrt"), upstream("zrt");
//   AddVethUplink(client, upstream, {.name = "cl0", .address = "203.0.113.2/24", .gateway = "203.0.113.1",
//                                    .peer_name = "up0", .peer_address = "203.0.113.1/24", .metric = 100});
//   RunInNetns(client, [&] { ScopedResolvConf resolver(dir / "resolv.conf"); ... });
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/netns_fixture.h"

namespace zelto::testing {

// Runs `argv[0]` (PATH look-up, no shell) in the calling thread's namespaces and answers its standard
// output; throws std::runtime_error naming the command when it exits with another status than 0.
std::string CaptureProgram(const std::vector<std::string>& argv);

// The JSON that `ip -j <args>` prints, parsed; the oracle of network-changing tests.
nlohmann::json IpJson(std::vector<std::string> args);

struct VethUplink {
  std::string name;           // the end inside the client namespace, e.g. "cl0"
  std::string address;        // its IPv4 address with prefix, e.g. "203.0.113.2/24"
  std::string gateway;        // IPv4 default route via this address; none when empty
  std::string peer_name;      // the end in the upstream namespace, e.g. "up0"
  std::string peer_address;   // e.g. "203.0.113.1/24"
  std::string address6;       // optional IPv6 address with prefix, e.g. "2001:db8::2/64"
  std::string gateway6;       // optional IPv6 default route via this address
  std::string peer_address6;  // e.g. "2001:db8::1/64"
  unsigned metric = 0;        // metric of the default routes
};

// The usual test uplink: "cl0" 203.0.113.2/24 and 2001:db8::2/64 with default routes (metric 100) via the
// upstream's "up0", 203.0.113.1 and 2001:db8::1.
VethUplink DocumentationUplink();

// Creates the pair, brings both ends up, adds the addresses and the default routes.
void AddVethUplink(const ScopedNetns& client, const ScopedNetns& upstream, const VethUplink& uplink);

// Gives the calling thread a private mount namespace in which `file` is bind-mounted over /etc/resolv.conf,
// as `ip netns exec` does; use it on a thread of its own (RunInNetns). The host's file is never touched.
class ScopedResolvConf {
 public:
  explicit ScopedResolvConf(const std::filesystem::path& file);
  ~ScopedResolvConf();
  ScopedResolvConf(const ScopedResolvConf&) = delete;
  ScopedResolvConf& operator=(const ScopedResolvConf&) = delete;
};

}  // namespace zelto::testing
