// Traffic capture end to end: the service's capture package runs in a client namespace (the test's thread
// lives there, with a resolver file of its own and no system bus), its uplink leads to an "internet"
// namespace with echo, UDP, SHA-256 and iperf3 servers, and j6-testd in a third namespace stands in for
// the tunnel. The servers tell which way a flow took: a proxied flow arrives from the tunnel peer's
// address, a direct one from the client's uplink address. `ip -j` and the peer's event log are the other
// oracles.
#include <gtest/gtest.h>
#include <net/if.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/core/config/config.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/dns/manager_config.h"
#include "client/service/core/dns/rule_routes.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/j6/proxy/proxy.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/tun/dial/j6_tunnel_proxy.h"
#include "client/service/core/network/tun/dial/startup_binding.h"
#include "client/service/core/network/tun/dial/tunnel_tcp_dialer.h"
#include "client/service/core/network/tun/dispatch/udp_breaker.h"
#include "client/service/core/network/tun/stack/testing/running_lwip.h"
#include "client/service/core/network/tun/stack/testing/stack_netns_fixture.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "client/service/core/network/tun_provider.h"
#include "client/service/core/route/default_routes.h"
#include "client/service/core/rule/engine.h"
#include "client/service/core/rule/rule_cache.h"
#include "client/service/core/rule/testing/rule_engine_fixture.h"
#include "client/service/log/testing/log_capture.h"
#include "tests/support/internet_ns.h"
#include "tests/support/netns_network.h"
#include "tests/support/test_support.h"

namespace zelto::network {
namespace {

namespace asio = boost::asio;
using j6::testing::J6Peer;
using tun::SendAll;
using tun::SockAddr;
using tun::Socket;
using zelto::testing::IpJson;
using zelto::testing::RunInNetns;

constexpr char kProxied[] = "198.51.100.10";
constexpr char kProxied6[] = "2001:db8:100::10";
constexpr char kDirect[] = "198.51.100.20";
constexpr char kDirect6[] = "2001:db8:100::20";
constexpr char kRejected[] = "198.51.100.66";
constexpr char kRejected6[] = "2001:db8:100::66";
constexpr char kVirtualDns6[] = "fd18::2";
constexpr std::uint16_t kWhoPort = 7000;
constexpr std::uint16_t kUdpPort = 7001;
constexpr std::uint16_t kShaPort = 7002;
constexpr std::uint16_t kNotDnsPort = 54;  // served like the who and UDP ports, also on 198.18.0.2
constexpr char kClientSeen[] = "203.0.113.2";
constexpr char kClientSeen6[] = "2001:db8::2";

// Everything unlisted goes through the tunnel ("global").
constexpr std::string_view kRules =
    "[name=refused, rule=IP-CIDR, target=REJECT]\n198.51.100.66/32\n2001:db8:100::66/128\n"
    "[name=straight, rule=IP-CIDR, target=DIRECT]\n198.51.100.20/32\n2001:db8:100::20/128\n198.18.0.0/15\n"
    "[name=tunnel, rule=IP-CIDR, target=PROXY]\n198.51.100.10/32\n2001:db8:100::10/128\n"
    "[name=blocked, rule=DOMAIN, target=REJECT]\nblocked.example\n";

const std::vector<std::string> kRouteHalves = {"0.0.0.0/1", "128.0.0.0/1"};
const std::vector<std::string> kRouteHalves6 = {"::/1", "8000::/1"};

// ---- client sockets (blocking, 20 s limits) ----

std::unique_ptr<Socket> Connect(const std::string& host, std::uint16_t port) {
  const auto address = asio::ip::make_address(host);
  auto socket = std::make_unique<Socket>(address, SOCK_STREAM);
  const SockAddr to(address, port);
  if (::connect(socket->fd(), to.get(), to.len) != 0) return nullptr;
  return socket;
}

// Up to and without the newline; empty at the end of the stream, on a reset or a time-out.
std::string ReadLine(int fd) {
  std::string line;
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
  return c == '\n' ? line : std::string();
}

// The address the who server saw for a new connection; empty when the connection was refused.
std::string Who(const std::string& host, std::uint16_t port = kWhoPort) {
  auto socket = Connect(host, port);
  return socket ? ReadLine(socket->fd()) : std::string();
}

// One datagram to `host`, the answer back (empty when none came within `wait`).
std::string UdpExchange(const std::string& host, std::uint16_t port, const std::string& payload,
                        std::chrono::seconds wait = std::chrono::seconds(20)) {
  const auto address = asio::ip::make_address(host);
  Socket socket(address, SOCK_DGRAM);
  const timeval limit{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const SockAddr to(address, port);
  if (::sendto(socket.fd(), payload.data(), payload.size(), 0, to.get(), to.len) < 0) return {};
  std::string answer(65536, '\0');
  const ssize_t n = ::recv(socket.fd(), answer.data(), answer.size(), 0);
  answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return answer;
}

// Exactly `n` bytes, or fewer when the connection ended first.
std::string ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  const ssize_t got = ::recv(fd, out.data(), n, MSG_WAITALL);
  out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return out;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) (out += kHex[digest[i] >> 4]) += kHex[digest[i] & 15];
  return out;
}

// ---- DNS messages ----

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypePtr = 12;

// A recursive query with id 0x5a17.
std::string DnsQuery(std::string_view name, std::uint16_t type) {
  std::string query("\x5a\x17\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t dot = std::min(name.find('.', start), name.size());
    query += static_cast<char>(dot - start);
    query += name.substr(start, dot - start);
    start = dot + 1;
  }
  query += '\0';
  query += {static_cast<char>(type >> 8), static_cast<char>(type & 0xff), '\0', '\x01'};
  return query;
}

struct DnsReply {
  bool valid = false;  // an answer to our query
  int rcode = -1;
  int answers = -1;
};

DnsReply ParseReply(const std::string& reply) {
  if (reply.size() < 12 || reply.compare(0, 2, "\x5a\x17") != 0 || (reply[2] & 0x80) == 0) return {};
  return {true, reply[3] & 0x0f,
          (static_cast<unsigned char>(reply[6]) << 8) | static_cast<unsigned char>(reply[7])};
}

DnsReply DnsOverTcp(const std::string& server, const std::string& query) {
  auto socket = Connect(server, 53);
  if (!socket) return {};
  const char length[2] = {static_cast<char>(query.size() >> 8), static_cast<char>(query.size() & 0xff)};
  if (!SendAll(socket->fd(), length, 2) || !SendAll(socket->fd(), query.data(), query.size())) return {};
  unsigned char prefix[2];
  if (::recv(socket->fd(), prefix, 2, MSG_WAITALL) != 2) return {};
  std::string reply((prefix[0] << 8) | prefix[1], '\0');
  if (::recv(socket->fd(), reply.data(), reply.size(), MSG_WAITALL) != static_cast<ssize_t>(reply.size()))
    return {};
  return ParseReply(reply);
}

// ---- machine state ----

// The destinations of the routes through the adapter.
std::vector<std::string> AdapterRoutes(const char* family) {
  std::vector<std::string> out;
  for (const auto& route : IpJson({family, "route", "show", "dev", tun::kDeviceName})) {
    const std::string dst = route.value("dst", "");
    if (dst.ends_with("/1")) out.push_back(dst);
  }
  return out;
}

bool AdapterGoneWithin(std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (if_nametoindex(tun::kDeviceName) != 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Whether the peer's log comes to hold `n` CONNECTs to `target` ("198.51.100.10:7000"), no more.
bool RelayedConnects(const J6Peer& peer, const std::string& target, std::size_t n) {
  return peer.WaitFor("socks", [&](const std::vector<nlohmann::json>& records) {
    std::size_t seen = 0;
    for (const auto& record : records) {
      seen += record.value("cmd", "") == "CONNECT" && record.value("target", "") == target;
    }
    return seen == n;
  });
}

// ---- the fixture ----

// What the test's thread in the client namespace holds: the service's modules the capture reaches, built and
// bound as start-up builds them (so the capture's io threads are born in this namespace), a pool for the
// tunnel client, and the capture.
struct Client {
  Client() {
    dialer.Emplace();
    udp_breaker.Emplace();
    routes.Emplace(route::PlatformNetworkOperations());
    dns.Emplace(dns::DefaultManagerConfig(), dns::RuleSetRoutes(), dns_pools.threads());
    capture.Emplace();
    tun::BindDefaultDialerAtStartup();
    tunnel_dialer.Emplace(tun::NewTunnelTCPDialer(tun::DefaultDialer()));
  }
  ~Client() {
    (void)capture->Stop();
    for (auto& proxy : proxies) (void)proxy->proxy()->Close();
  }

  // A tunnel proxy to the peer's first listener of `kind` ("ws" or "wss").
  std::shared_ptr<tun::J6TunnelProxy> ProxyTo(const J6Peer& peer, const std::string& kind) {
    j6::DialerOptions options;
    options.credentials = std::make_shared<j6::testing::FixedCredentials>("", "");
    const std::string url = "j6" + kind + "://tunnel.test/?addrs=" + peer.Listeners(kind).at(0);
    auto proxy = j6::CreateProxy(pool.io().get_executor(), url, options);
    if (!proxy) throw std::runtime_error(proxy.error().Message());
    proxies.push_back(std::make_shared<tun::J6TunnelProxy>(*proxy));
    return proxies.back();
  }

  common::OwnedModule<tun::BoundDialer> dialer;
  common::OwnedModule<tun::udpCircuitBreaker> udp_breaker;
  common::OwnedModule<j6::InstalledTCPDialer> tunnel_dialer;
  common::OwnedModule<route::DefaultRoutes> routes;
  // The tunnel client's pool outlives the DNS manager: the manager's tunnel dialer may hold a proxy made on
  // it.
  j6::testing::IoPool pool;
  dns::testing::CleanupPools dns_pools;
  common::OwnedModule<dns::DNSManager> dns;
  tun::RunningLwip lwip;
  std::vector<std::shared_ptr<tun::J6TunnelProxy>> proxies;
  common::OwnedModule<TunCapturePackage> capture;
};

class CaptureNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto data = dir_.path();
    ASSERT_TRUE(common::Init(data.string(), (data / "cache").string(), "", "", "readonly").ok());
    ASSERT_TRUE(config::UpdateConfig([](config::Config& c) {
                  c.ProxyRule = "global";
                  return common::Status{};
                }).ok());
    ASSERT_TRUE(rule::StoreCompressedRule("global", kRules).ok());
    ASSERT_TRUE(rule::ReloadRuleSet().ok());
    zelto::testing::WriteFileBytes(data / "resolv.conf", "nameserver 192.0.2.53\n");
    peer_ = StartPeer({"-ws", std::string(zelto::testing::kTunnelPeerHost) + ":0"});
  }

  // A j6-testd in the tunnel namespace that may reach the documentation networks.
  std::unique_ptr<J6Peer> StartPeer(std::vector<std::string> listeners) const {
    listeners.insert(listeners.end(), {"-allow", "198.51.100.0/24,2001:db8::/32", "-log-ws=false"});
    return RunInNetns(internet_.tunnel(), [&] { return std::make_unique<J6Peer>(listeners); });
  }

  // Runs `body` on a thread of the client namespace with the namespace's own resolver file.
  template <class Body>
  void InClient(Body body) {
    RunInNetns(client_, [&] {
      zelto::testing::ScopedResolvConf resolver(dir_.path() / "resolv.conf");
      Client client;
      body(client);
      return 0;
    });
  }

  // Starts the capture through the first peer and checks it is up.
  static std::shared_ptr<tun::J6TunnelProxy> Start(Client& client, const J6Peer& peer) {
    auto proxy = client.ProxyTo(peer, "ws");
    const auto status = client.capture->Start(proxy);
    EXPECT_TRUE(status.ok()) << status.error().Message();
    return proxy;
  }

  // Declared first, so destroyed last: after everything that may still route a flow.
  rule::testing::RuleEngineFixture rules_;
  zelto::testing::ScopedTempDir dir_;
  zelto::testing::ScopedEnv program_data_{"ProgramData", dir_.path().string()};
  // No systemd-resolved: the resolver file (bind-mounted per thread) is the DNS backend.
  zelto::testing::ScopedEnv no_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zelto-test-bus"};
  zelto::testing::ScopedEnv no_download_{"ZELTO_RULE_DOWNLOAD_BASE", "http://127.0.0.1:1"};
  j6::testing::PeerTrust trust_;
  zelto::testing::ScopedNetns client_{"zcap"};
  zelto::testing::Internet internet_{
      client_,
      {.hosts = {kProxied, kProxied6, kDirect, kDirect6, kRejected, kRejected6, kVirtualDNS},
       .who_ports = {kWhoPort, kNotDnsPort},
       .udp_ports = {kUdpPort, kNotDnsPort},
       .sha_port = kShaPort}};
  std::unique_ptr<J6Peer> peer_;
};

TEST_F(CaptureNetns, FlowsLeaveTheWayTheRulesSendThem) {
  InClient([&](Client& client) {
    Start(client, *peer_);
    const struct {
      const char* host;
      const char* seen;  // by the servers; empty: refused
    } cases[] = {
        {kProxied, zelto::testing::kTunnelPeerHost},
        {kProxied6, zelto::testing::kTunnelPeerHost6},
        {kDirect, kClientSeen},
        {kDirect6, kClientSeen6},
        {kRejected, ""},
        {kRejected6, ""},
    };
    for (const auto& c : cases) {
      EXPECT_EQ(Who(c.host), c.seen) << "tcp " << c.host;
      const std::string answer =
          UdpExchange(c.host, kUdpPort, "ping", std::chrono::seconds(*c.seen ? 20 : 2));
      EXPECT_EQ(answer, *c.seen ? std::string(c.seen) + "\nping" : "") << "udp " << c.host;
    }
    EXPECT_TRUE(RelayedConnects(*peer_, std::string(kProxied) + ":7000", 1));
    EXPECT_TRUE(RelayedConnects(*peer_, "[" + std::string(kProxied6) + "]:7000", 1));
  });
}

TEST_F(CaptureNetns, DnsToTheVirtualResolverIsAnsweredByTheDnsManager) {
  InClient([&](Client& client) {
    Start(client, *peer_);
    // Reverse look-ups are answered by the manager itself: NOERROR without records.
    for (const char* resolver : {kVirtualDNS, kVirtualDns6}) {
      const DnsReply reply =
          ParseReply(UdpExchange(resolver, 53, DnsQuery("10.100.51.198.in-addr.arpa", kTypePtr)));
      EXPECT_TRUE(reply.valid) << resolver;
      EXPECT_EQ(reply.rcode, 0) << resolver;
      EXPECT_EQ(reply.answers, 0) << resolver;
    }
    // A name the rules reject is refused by the manager, over TCP too.
    const DnsReply refused = DnsOverTcp(kVirtualDNS, DnsQuery("blocked.example", kTypeA));
    EXPECT_TRUE(refused.valid);
    EXPECT_EQ(refused.rcode, 5);
    // Another port of the virtual resolver's address is an ordinary flow (DIRECT here): it reaches the
    // internet's servers on 198.18.0.2 by the uplink.
    const std::string query = DnsQuery("blocked.example", kTypeA);
    EXPECT_EQ(UdpExchange(kVirtualDNS, kNotDnsPort, query), std::string(kClientSeen) + "\n" + query);
    EXPECT_EQ(Who(kVirtualDNS, kNotDnsPort), kClientSeen);
  });
}

TEST_F(CaptureNetns, IperfRunsBothWaysThroughTheCapture) {
  InClient([&](Client& client) {
    Start(client, *peer_);
    constexpr std::int64_t kBytes = 16 << 20;
    for (const char* host : {kProxied, kDirect, kDirect6}) {
      for (const bool reverse : {false, true}) {
        std::vector<std::string> argv = {"iperf3",
                                         "-c",
                                         host,
                                         "-p",
                                         std::to_string(zelto::testing::kIperfPort),
                                         "-n",
                                         std::to_string(kBytes),
                                         "-J"};
        if (reverse) argv.push_back("-R");
        ASSERT_TRUE(internet_.WaitIperfIdle()) << "iperf3 still busy with the run before";
        nlohmann::json result;
        try {
          result = nlohmann::json::parse(zelto::testing::CaptureProgram(argv));
        } catch (const std::exception& e) {
          ADD_FAILURE() << host << (reverse ? " -R: " : ": ") << e.what();
          continue;
        }
        if (result.contains("error") || !result.contains("end")) {
          ADD_FAILURE() << host << (reverse ? " -R: " : ": ") << result.value("error", "no result");
          continue;
        }
        // The receiver stops counting when the sender's end of test arrives on the control connection,
        // which may overtake the last data still in the relay: it counts all but that.
        const auto& end = result["end"];
        EXPECT_GE(end["sum_sent"].value("bytes", std::int64_t{0}), kBytes) << host << (reverse ? " -R" : "");
        EXPECT_GT(end["sum_received"].value("bytes", std::int64_t{0}), kBytes / 2)
            << host << (reverse ? " -R" : "");
      }
    }
    // A control and a data connection for each run through the tunnel.
    EXPECT_TRUE(RelayedConnects(*peer_, std::string(kProxied) + ":5201", 4));
  });
}

TEST_F(CaptureNetns, UploadArrivesIntact) {
  InClient([&](Client& client) {
    Start(client, *peer_);
    std::string data(20 << 20, '\0');
    std::mt19937_64 random(20);
    for (char& byte : data) byte = static_cast<char>(random());
    std::string count(8, '\0');
    for (int i = 0; i < 8; ++i) count[i] = static_cast<char>(data.size() >> (56 - 8 * i));
    const std::string digest = Sha256Hex(data) + "\n";
    for (const char* host : {kProxied, kDirect}) {
      auto socket = Connect(host, kShaPort);
      ASSERT_NE(socket, nullptr) << host << ": " << std::strerror(errno);
      ASSERT_TRUE(SendAll(socket->fd(), count.data(), count.size()) &&
                  SendAll(socket->fd(), data.data(), data.size()))
          << host;
      EXPECT_EQ(ReadExactly(socket->fd(), digest.size()), digest) << host;
    }
  });
}

TEST_F(CaptureNetns, PauseRemovesTheRoutesOnceAndResumeRestoresThem) {
  log::testing::LogCapture log;
  InClient([&](Client& client) {
    Start(client, *peer_);
    EXPECT_EQ(AdapterRoutes("-4"), kRouteHalves);
    EXPECT_EQ(AdapterRoutes("-6"), kRouteHalves6);
    EXPECT_EQ(Who(kProxied), zelto::testing::kTunnelPeerHost);

    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(client.capture->Pause().ok());
      EXPECT_TRUE(client.capture->IsPaused());
      EXPECT_EQ(AdapterRoutes("-4"), std::vector<std::string>{});
      EXPECT_EQ(AdapterRoutes("-6"), std::vector<std::string>{});
      EXPECT_EQ(Who(kProxied), kClientSeen) << "paused traffic takes the normal network";
    }
    EXPECT_EQ(log.Count("[route-manager] Routes paused - user traffic via normal network"), 1);

    EXPECT_TRUE(client.capture->Resume().ok());
    EXPECT_FALSE(client.capture->IsPaused());
    EXPECT_EQ(AdapterRoutes("-4"), kRouteHalves);
    EXPECT_EQ(AdapterRoutes("-6"), kRouteHalves6);
    EXPECT_EQ(Who(kProxied), zelto::testing::kTunnelPeerHost);
  });
}

TEST_F(CaptureNetns, ChangeProxySendsNewFlowsToTheNewPeerWhileOpenFlowsFinish) {
  const auto certs = j6::testing::TestCerts();
  auto second = StartPeer({"-wss", std::string(zelto::testing::kTunnelPeerHost) + ":0", "-cert",
                           (certs / "server.pem").string(), "-key", (certs / "server.key").string()});
  const std::string target = std::string(kProxied) + ":7000";
  InClient([&](Client& client) {
    Start(client, *peer_);
    auto open = Connect(kProxied, kWhoPort);
    ASSERT_NE(open, nullptr);
    ASSERT_EQ(ReadLine(open->fd()), zelto::testing::kTunnelPeerHost);

    ASSERT_TRUE(client.capture->ChangeProxy(client.ProxyTo(*second, "wss")).ok());
    EXPECT_EQ(Who(kProxied), zelto::testing::kTunnelPeerHost);
    EXPECT_TRUE(RelayedConnects(*second, target, 1));
    EXPECT_TRUE(RelayedConnects(*peer_, target, 1));

    // The flow opened before the change still runs over the first peer.
    const std::string text = "still here\n";
    ASSERT_TRUE(SendAll(open->fd(), text.data(), text.size()));
    EXPECT_EQ(ReadExactly(open->fd(), text.size()), text);
  });
}

TEST_F(CaptureNetns, StartStopCyclesWithOpenConnectionsLeaveNothingBehind) {
  InClient([&](Client& client) {
    auto proxy = client.ProxyTo(*peer_, "ws");
    int descriptors = 0;
    for (int cycle = 0; cycle < 20; ++cycle) {
      ASSERT_TRUE(client.capture->Start(proxy).ok()) << cycle;
      std::vector<std::unique_ptr<Socket>> open;
      for (int i = 0; i < 50; ++i) {
        open.push_back(Connect(kDirect, kWhoPort));
        ASSERT_NE(open.back(), nullptr) << cycle;
        ASSERT_EQ(ReadLine(open.back()->fd()), kClientSeen) << cycle;
      }
      ASSERT_TRUE(client.capture->Stop().ok()) << cycle;
      EXPECT_TRUE(AdapterGoneWithin(std::chrono::seconds(5))) << cycle;
      open.clear();
      // The first cycle makes what lives on (pools, the DNS manager); later ones must add nothing.
      if (cycle == 0) descriptors = zelto::testing::OpenDescriptors();
    }
    EXPECT_EQ(zelto::testing::OpenDescriptors(), descriptors);
  });
}

TEST_F(CaptureNetns, InfoDescribesTheRunningAdapter) {
  InClient([&](Client& client) {
    Start(client, *peer_);
    const auto info = ToJson(TUNProvider(*client.capture).GetInfo());
    std::vector<std::string> keys;
    for (const auto& item : info.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "interface_name", "interface_index", "routing_mark",
                                              "device_name", "virtual_ip", "virtual_dns", "mtu"}));
    EXPECT_EQ(info.dump(), nlohmann::ordered_json({{"type", "tun"},
                                                   {"interface_name", "cl0"},
                                                   {"interface_index", if_nametoindex("cl0")},
                                                   {"routing_mark", 30},
                                                   {"device_name", "wintun777"},
                                                   {"virtual_ip", "198.18.0.1"},
                                                   {"virtual_dns", "198.18.0.2"},
                                                   {"mtu", 1350}})
                               .dump());
  });
}

}  // namespace
}  // namespace zelto::network
