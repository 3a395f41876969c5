// A routed chain for traceroute tests: a client, three forwarding routers and a target, each in a namespace
// of its own, on documentation addresses.
//
//   client 192.0.2.2 ─ 192.0.2.1 r1 192.0.2.5 ─ 192.0.2.6 r2 192.0.2.9 ─ 192.0.2.10 r3 198.51.100.1 ─
//   198.51.100.2 target
//
// Each router answers an expired probe from the address facing the client, so a trace from the client lists
// 192.0.2.1, 192.0.2.6, 192.0.2.10 and 198.51.100.2. 203.0.113.0/24 is a blackhole in the client: probes
// there cannot be sent and no hop ever answers.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/netns_fixture.h"

namespace zelto::testing {

class TraceChain {
 public:
  static constexpr std::array<const char*, 4> kHops{"192.0.2.1", "192.0.2.6", "192.0.2.10", "198.51.100.2"};
  static constexpr const char* kTarget = "198.51.100.2";
  static constexpr const char* kUnreachable = "203.0.113.99";

  TraceChain();

  const ScopedNetns& client() const { return client_; }
  // Router 1..3.
  const ScopedNetns& router(int number) const { return *routers_[static_cast<size_t>(number - 1)]; }
  // Runs `body` on a thread inside the client whose resolver is 127.0.0.1 there (nothing answers, so reverse
  // look-ups fail at once instead of wandering the chain).
  void RunInClient(const std::function<void()>& body) const;
  // Keeps router `number` from answering: its own packets are dropped, forwarding goes on.
  void Silence(int number) const;

 private:
  ScopedNetns client_{"ztrace"};
  std::array<std::unique_ptr<ScopedNetns>, 3> routers_;
  ScopedNetns target_{"ztrace"};
};

}  // namespace zelto::testing
