// An "internet" for end-to-end tests of traffic capture, beside the client namespace the test owns:
//
//   client ─ cl0/up0 ─ internet (routes between its links) ─ ti0/tp0 ─ tunnel
//   203.0.113.2         203.0.113.1     192.0.2.1                       192.0.2.2
//   2001:db8::2         2001:db8::1     2001:db8:2::1                   2001:db8:2::2
//
// The client's uplink is DocumentationUplink(). The internet answers on the hosts it is given (added to its
// lo) with the servers of tests/tools/internet_servers.py and iperf3; the tunnel namespace is where the
// test starts its tunnel peers, so a proxied flow reaches the servers from 192.0.2.2. No link leads out of
// these namespaces.
//
//   ScopedNetns client("zcap");
//   Internet internet(client, {.hosts = {"198.51.100.10", "2001:db8:100::10"}});
//   RunInNetns(internet.tunnel(), [] { ...a peer listening on 192.0.2.2... });
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns_fixture.h"
#include "tests/support/script_server.h"

namespace zelto::testing {

inline constexpr char kTunnelPeerHost[] = "192.0.2.2";
inline constexpr char kTunnelPeerHost6[] = "2001:db8:2::2";
inline constexpr std::uint16_t kIperfPort = 5201;

struct InternetOptions {
  // Addresses the servers answer on (added to the internet's lo), e.g. "198.51.100.10", "2001:db8:100::10".
  std::vector<std::string> hosts;
  // TCP: the first line back is the address the server sees, then every byte is echoed.
  std::vector<std::uint16_t> who_ports{7000};
  // UDP: each datagram comes back after a line with the sender's address.
  std::vector<std::uint16_t> udp_ports{7001};
  // TCP: reads an 8-byte big-endian count, then that many bytes, and answers their hex SHA-256 and a
  // newline (the tunnel carries no half-close, so the end of the stream cannot mark the end).
  std::uint16_t sha_port = 7002;
  // iperf3 servers, on kIperfPort and the ports after it: one per stream where a test runs several
  // iperf3 clients at once (iperf3 3.12 sends all streams of one test from a single thread).
  int iperf_servers = 1;
};

class Internet {
 public:
  Internet(const ScopedNetns& client, InternetOptions options);
  ~Internet();
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;

  const ScopedNetns& internet() const { return internet_; }
  const ScopedNetns& tunnel() const { return tunnel_; }
  const InternetOptions& options() const { return options_; }

  // Waits (bounded) until the iperf3 servers hold no connection: each serves one test at a time, and the
  // last one ends on its side only once the relay has passed on the rest of its data and its close.
  bool WaitIperfIdle() const;

 private:
  void StartIperf();
  void StopIperf();

  const InternetOptions options_;
  ScopedNetns internet_{"zinet"};
  ScopedNetns tunnel_{"zinet"};
  std::unique_ptr<ScriptServer> servers_;
  std::vector<pid_t> iperf_pids_;
};

}  // namespace zelto::testing
