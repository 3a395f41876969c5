/*
 * The constructor builds the test chain by making five network namespaces and joining neighbours
 * with veth pairs. It adds static routes so packets travel client, r1, r2, r3, target and back.
 * The routers sit on the heap in an array, while the client and target are direct members.
 * RunInClient runs test code inside the client with a private resolver file. Silence adds a policy
 * rule that blackholes one router's locally generated packets.
 */
#include "client/service/core/traceroute/trace_chain.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/netns_network.h"

namespace zelto::testing {
namespace {

// Creates the veth pair with each end already placed in its namespace, then addresses and raises
// both ends; the addresses must exist before routes name them as gateways.
void Link(const ScopedNetns& a, const char* a_name, const char* a_address, const ScopedNetns& b,
          const char* b_name, const char* b_address) {
  Ip({"link", "add", a_name, "netns", a.name(), "type", "veth", "peer", b_name, "netns", b.name()});
  Ip({"-n", a.name(), "addr", "add", a_address, "dev", a_name});
  Ip({"-n", b.name(), "addr", "add", b_address, "dev", b_name});
  Ip({"-n", a.name(), "link", "set", a_name, "up"});
  Ip({"-n", b.name(), "link", "set", b_name, "up"});
}

void Route(const ScopedNetns& ns, const char* destination, const char* via) {
  Ip({"-n", ns.name(), "route", "add", destination, "via", via});
}

}  // namespace

TraceChain::TraceChain() {
  for (auto& router : routers_) router = std::make_unique<ScopedNetns>("ztrace");
  const ScopedNetns& r1 = *routers_[0];
  const ScopedNetns& r2 = *routers_[1];
  const ScopedNetns& r3 = *routers_[2];
  for (const ScopedNetns* ns : std::initializer_list<const ScopedNetns*>{&client_, &r1, &r2, &r3, &target_}) {
    Ip({"-n", ns->name(), "link", "set", "lo", "up"});
    // Every expired probe gets its answer, however fast the probes come.
    ns->Sysctl("net/ipv4/icmp_ratelimit", "0");
  }
  for (const ScopedNetns* router : std::initializer_list<const ScopedNetns*>{&r1, &r2, &r3})
    router->Sysctl("net/ipv4/ip_forward", "1");
  Link(client_, "cl0", "192.0.2.2/30", r1, "ra0", "192.0.2.1/30");
  Link(r1, "rb0", "192.0.2.5/30", r2, "ra0", "192.0.2.6/30");
  Link(r2, "rb0", "192.0.2.9/30", r3, "ra0", "192.0.2.10/30");
  Link(r3, "rb0", "198.51.100.1/24", target_, "tg0", "198.51.100.2/24");
  Route(client_, "default", "192.0.2.1");
  Ip({"-n", client_.name(), "route", "add", "blackhole", "203.0.113.0/24"});
  Route(r1, "default", "192.0.2.6");
  // r2's default route points toward r3, so replies to the client's link need this explicit route
  // back through r1.
  Route(r2, "192.0.2.0/30", "192.0.2.5");
  Route(r2, "default", "192.0.2.10");
  Route(r3, "default", "192.0.2.9");
  Route(target_, "default", "198.51.100.1");
}

void TraceChain::RunInClient(const std::function<void()>& body) const {
  const auto resolver = std::filesystem::temp_directory_path() / (client_.name() + "-resolv.conf");
  // Each query to the local resolver gives up after one second and one attempt.
  std::ofstream(resolver) << "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n";
  RunInNetns(client_, [&] {
    ScopedResolvConf private_resolver(resolver);
    body();
  });
  std::filesystem::remove(resolver);
}

void TraceChain::Silence(int number) const {
  // The router's own packets (its ICMP errors included) are looked up from lo and dropped; forwarded ones are
  // not.
  Ip({"-n", router(number).name(), "rule", "add", "pref", "100", "iif", "lo", "blackhole"});
}

}  // namespace zelto::testing
