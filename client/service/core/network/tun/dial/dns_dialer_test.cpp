/*
 * Tests the tunnel DNS dialer with fakes: RecordingProxy plays the tunnel and records each flow
 * asked of it, a loopback UDP socket plays a direct upstream, and a log capture counts lines. The
 * tests check which address forms reach the tunnel and the exact error text of those that don't.
 * They check that failures are wrapped and logged once, and that the binder sees each socket
 * before it connects. They also check that initDNSDialer puts a tunDNSDialer into a live global
 * manager.
 */
#include "client/service/core/network/tun/dial/dns_dialer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "client/service/common/owned.h"
#include "client/service/core/dns/global_manager.h"
#include "client/service/core/dns/manager_config.h"
#include "client/service/core/dns/rule_routes.h"
#include "client/service/core/dns/run_blocking.h"
#include "client/service/core/dns/testing/fake_dns_ports.h"
#include "client/service/core/dns/testing/resolver_fixture.h"
#include "client/service/log/testing/log_capture.h"

namespace zelto::tun {
namespace {

// A tunnel that records the flows it is asked for and opens no stream.
class RecordingProxy final : public ProxyStreamDialer {
 public:
  // With refuse set, every dial fails after its flow is recorded, so a test sees both the request
  // and the failure.
  explicit RecordingProxy(bool refuse = false) : refuse_(refuse) {}
  boost::asio::awaitable<common::Result<dns::StreamPtr>> DialStream(FlowDescription flow) override {
    std::lock_guard lock(mu_);
    flows.push_back(flow);
    if (refuse_) co_return common::Error("stream refused");
    // A null stream counts as success; the tests look only at the recorded flow.
    co_return dns::StreamPtr();
  }
  std::mutex mu_;
  std::vector<FlowDescription> flows;

 private:
  bool refuse_;
};

TEST(TunDNSDialerTest, ProxyDialsTakeIpLiteralsOnly) {
  struct Case {
    const char* address;
    const char* error;        // "" when the tunnel is asked
    const char* destination;  // as dialled
  };
  // The first three reach the tunnel. The rest each stop at a different stage before it: a name, a
  // missing port, an unbracketed IPv6 literal, a non-numeric port, a port above 65535.
  const Case cases[] = {
      {"8.8.4.4:53", "", "8.8.4.4"},
      {"[::ffff:8.8.4.4]:53", "", "8.8.4.4"},
      {"[2001:db8::53]:53", "", "2001:db8::53"},
      {"dns.google:53", "invalid IP address: dns.google", ""},
      {"8.8.4.4", "invalid address 8.8.4.4: address 8.8.4.4: missing port in address", ""},
      {"2001:db8::53:53",
       "invalid address 2001:db8::53:53: address 2001:db8::53:53: too many colons in address", ""},
      {"8.8.4.4:dns", "invalid port dns: strconv.Atoi: parsing \"dns\": invalid syntax", ""},
      {"8.8.4.4:70000", "invalid port 70000: port 70000 out of range", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto proxy = std::make_shared<RecordingProxy>();
    // No binder: proxy dials never call it.
    tunDNSDialer dialer(nullptr, proxy);
    // RunBlocking yields the coroutine's result, so the checks below see the finished dial.
    common::Result<dns::StreamPtr> stream = dns::RunBlocking(dialer.DialProxyTCP(c.address));
    // An expected error means parsing must fail and the tunnel must never be asked.
    if (*c.error != '\0') {
      ASSERT_FALSE(stream);
      EXPECT_EQ(stream.error().Message(), c.error);
      EXPECT_TRUE(proxy->flows.empty());
      continue;
    }
    ASSERT_TRUE(stream) << stream.error().Message();
    ASSERT_EQ(proxy->flows.size(), 1u);
    const FlowDescription& flow = proxy->flows[0];
    EXPECT_EQ(flow.network, Network::kTcp);
    EXPECT_EQ(flow.destination.to_string(), c.destination);
    EXPECT_EQ(flow.destination_port, 53);
    // The dialer sets no source, so the flow keeps its defaults.
    EXPECT_TRUE(flow.source.is_unspecified());
    EXPECT_EQ(flow.source_port, 0);
  }
}

TEST(TunDNSDialerTest, ProxyDialFailuresAreWrappedAndLogged) {
  log::testing::LogCapture log;
  // With no proxy at all the error carries no address prefix.
  tunDNSDialer without_proxy(nullptr, nullptr);
  common::Result<dns::StreamPtr> none = dns::RunBlocking(without_proxy.DialProxyTCP("8.8.4.4:53"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "j6Proxy not configured, cannot dial proxy TCP");

  tunDNSDialer refused(nullptr, std::make_shared<RecordingProxy>(true));
  common::Result<dns::StreamPtr> stream = dns::RunBlocking(refused.DialProxyTCP("8.8.4.4:53"));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().Message(), "dial proxy TCP 8.8.4.4:53: stream refused");
  // Exactly one debug line per failed tunnel dial.
  EXPECT_EQ(log.Count("[dns-dialer] proxy TCP dial 8.8.4.4:53 failed: stream refused"), 1);
}

TEST(TunDNSDialerTest, DirectDialsBindEachSocketBeforeItConnects) {
  // A real loopback datagram socket, so the dial and the later write go through the kernel.
  dns::testing::LoopbackSocket upstream(SOCK_DGRAM);
  const std::string address = "127.0.0.1:" + std::to_string(upstream.port());
  std::vector<std::string> bound;
  tunDNSDialer dialer(
      [&bound](int fd, const boost::asio::ip::address& target) {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        // Not yet connected when the binder runs.
        EXPECT_NE(getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length), 0);
        bound.push_back(target.to_string());
        return common::Status();
      },
      nullptr);
  common::Result<dns::ConnectionPtr> connection = dialer.DialDirectUDP(address);
  ASSERT_TRUE(connection) << connection.error().Message();
  EXPECT_EQ(bound, std::vector<std::string>{"127.0.0.1"});
  const uint8_t datagram[] = {1, 2, 3};
  // Three bytes arriving upstream show the socket really connected to the loopback port.
  ASSERT_TRUE((*connection)->Write(datagram));
  uint8_t received[8];
  EXPECT_EQ(recv(upstream.fd(), received, sizeof(received), 0), 3);

  log::testing::LogCapture log;
  // A binder error aborts the dial; its text is nested under the dial prefix and logged once.
  tunDNSDialer failing(
      [](int, const boost::asio::ip::address&) { return common::Status(common::Error("no interface")); },
      nullptr);
  common::Result<dns::ConnectionPtr> refused = failing.DialDirectUDP(address);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "dial direct UDP " + address + ": no interface");
  EXPECT_EQ(log.Count("[dns-dialer] direct UDP dial " + address + " failed: no interface"), 1);
}

TEST(TunDNSDialerTest, InitInstallsTheDialerInTheProcessManager) {
  // The global manager must exist before initDNSDialer can install anything.
  dns::testing::CleanupPools pools;
  common::OwnedModule<dns::DNSManager> manager;
  manager.Emplace(dns::DefaultManagerConfig(), dns::RuleSetRoutes(), pools.threads());
  log::testing::LogCapture log;
  // A fresh manager starts with no dialer.
  EXPECT_EQ(dns::GetGlobalManager().GetDialer(), nullptr);
  initDNSDialer(nullptr, std::make_shared<RecordingProxy>());
  // The cast checks that the tunnel dialer itself was installed, not just some dialer.
  EXPECT_NE(dynamic_cast<tunDNSDialer*>(dns::GetGlobalManager().GetDialer().get()), nullptr);
  EXPECT_EQ(log.Count("[dns-dialer] initialized with j6Proxy"), 1);
  // The manager logs its own line once per dialer set.
  EXPECT_EQ(log.Count("[dns-manager] dialer set"), 1);
}

}  // namespace
}  // namespace zelto::tun
