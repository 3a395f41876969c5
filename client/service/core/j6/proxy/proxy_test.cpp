// The tunnel proxy: its texts and error reports in one process, then its TCP and UDP flows through
// j6-testd over TLS (the peer's event log is the oracle for what reached the wire).
#include "client/service/core/j6/proxy/proxy.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "client/service/common/format.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/proxy/proxy_url.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "client/service/log/testing/log_capture.h"
#include "tests/support/test_support.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using asio::ip::udp;
using testing::DeadAddress;
using testing::J6Peer;

ProxyFlow Flow(std::uint8_t network, const std::string& destination, std::uint16_t port) {
  ProxyFlow flow;
  flow.network = network;
  flow.source = make_address("10.0.0.2");
  flow.source_port = 40000;
  flow.destination = make_address(destination);
  flow.destination_port = port;
  return flow;
}

std::vector<std::byte> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> data(size);
  // Deterministic bytes that vary with the seed, so an echo is checked by content and a reply to a
  // different datagram does not match.
  for (std::size_t i = 0; i < size; ++i) data[i] = std::byte((i * 131 + i / 7 + seed) & 0xff);
  return data;
}

std::string Sha256(std::span<const std::byte> data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The raw digest bytes as a string; comparing digests keeps gtest's failure output short for
  // multi-megabyte buffers.
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

TEST(SanitizeTunnelURL, DropsTheUserPartAndLowersTheScheme) {
  const std::pair<std::string, std::string> cases[] = {
      {"J6WSS://tok:pw@tunnel.test:8443/j6?addrs=[2001:db8::1],192.0.2.1:8443&x=1#frag",
       "j6wss://tunnel.test:8443/j6?addrs=[2001:db8::1],192.0.2.1:8443&x=1#frag"},
      {"j6wss://secret-token@tunnel.test/?addrs=192.0.2.1", "j6wss://tunnel.test/?addrs=192.0.2.1"},
      {"j6ws://u%40x:pw@[2001:db8::1]:443?addrs=x", "j6ws://[2001:db8::1]:443?addrs=x"},
      {"j6wss://tunnel.test", "j6wss://tunnel.test"},
      {"j6wss://@tunnel.test/p", "j6wss://tunnel.test/p"},
      {"Not a URL", "Not a URL"},  // no scheme: nothing to lower or drop
      {"j6wss://tok@tunnel.test:bad/", "j6wss://tok@tunnel.test:bad/"},
  };
  // The user part is dropped and the scheme lowered, with the rest kept. A string without a
  // scheme, or one whose port does not parse, comes back unchanged, token included.
  for (const auto& [url, want] : cases) EXPECT_EQ(sanitizeTunnelURL(url), want) << url;
}

TEST(ProxyFlowTexts, NetworkAndEndpoints) {
  EXPECT_EQ(networkText(kFlowTCP), "tcp");
  EXPECT_EQ(networkText(kFlowUDP), "udp");
  EXPECT_EQ(networkText(7), "network(7)");
  EXPECT_EQ(endpointText(make_address("192.0.2.1"), 53), "192.0.2.1:53");
  EXPECT_EQ(endpointText(make_address("2001:db8::1"), 443), "[2001:db8::1]:443");
  const udp::endpoint v4(make_address("192.0.2.1"), 53);
  EXPECT_TRUE(sameUDPEndpoint(v4, udp::endpoint(make_address("::ffff:192.0.2.1"), 53)));
  EXPECT_FALSE(sameUDPEndpoint(v4, udp::endpoint(make_address("192.0.2.1"), 54)));
  EXPECT_FALSE(sameUDPEndpoint(v4, udp::endpoint(make_address("::192.0.2.1"), 53)));  // not mapped
}

class ProxyTest : public ::testing::Test {
 protected:
  ~ProxyTest() override {
    // Each proxy made through Create is closed here, on the test thread, as Close requires a plain
    // thread.
    for (auto& proxy : proxies_) (void)proxy->Close();
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return pool_.Run(std::move(task));
  }

  common::Result<std::shared_ptr<Proxy>> Create(const std::string& url) {
    DialerOptions options;
    options.credentials = std::make_shared<testing::FixedCredentials>("", "");
    options.stagger_delay = std::chrono::milliseconds(10);
    auto proxy = CreateProxy(pool_.io().get_executor(), url, options);
    // Only successful proxies are kept for the destructor to close.
    if (proxy) proxies_.push_back(*proxy);
    return proxy;
  }

  log::testing::LogCapture log_;
  testing::IoPool pool_;
  std::vector<std::shared_ptr<Proxy>> proxies_;
};

TEST_F(ProxyTest, CreateFailsWithoutUsableAddrs) {
  const std::pair<std::string, std::string> cases[] = {
      {"j6wss://tunnel.test/", "failed to create dialer: no addrs in tunnel URL"},
      {"j6wss://tunnel.test/?addrs=%20,%20", "failed to create dialer: no addrs in tunnel URL"},
      {"j6wss://tunnel.test:port/?addrs=127.0.0.1:1",
       "failed to create dialer: failed to parse tunnel URL: "},
  };
  // Three failures: no addrs parameter, addrs holding only spaces, and a non-numeric port. For the
  // last, only the prefix is fixed, because the rest comes from the URL parser.
  for (const auto& [url, want] : cases) {
    const auto proxy = Create(url);
    ASSERT_FALSE(proxy) << url;
    EXPECT_TRUE(proxy.error().Message().starts_with(want)) << proxy.error().Message();
    ASSERT_NE(proxy.error().Cause(), nullptr);  // the dialer's error stays testable
  }
  // The creation log line is written before the dialer fails, once per attempt.
  EXPECT_EQ(log_.Count("[j6-proxy] Creating proxy from URL"), 3);
}

TEST_F(ProxyTest, TokenIsLoggedByLengthOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"j6wss://tunnel.test/?addrs=127.0.0.1:1", "[j6-proxy] No token in URL - anonymous connection"},
      {"j6wss://@tunnel.test/?addrs=127.0.0.1:1", "[j6-proxy] WARNING: URL has User but token is empty!"},
      {"j6wss://:pw@tunnel.test/?addrs=127.0.0.1:1", "[j6-proxy] WARNING: URL has User but token is empty!"},
      {"j6wss://short@tunnel.test/?addrs=127.0.0.1:1", "[j6-proxy] Token in URL: *** (len=5)"},
      {"j6wss://verysecrettoken42@tunnel.test/?addrs=127.0.0.1:1", "[j6-proxy] Token in URL: *** (len=17)"},
  };
  for (const auto& [url, want] : cases) {
    // Counting before and after each case, because the two empty-token URLs log the same warning.
    const int before = log_.Count(want);
    ASSERT_TRUE(Create(url)) << url;
    EXPECT_EQ(log_.Count(want), before + 1) << url;
  }
  // No record may contain any part of a token text.
  for (const auto& record : log_.Records()) {
    EXPECT_EQ(record.msg.find("verysecr"), std::string::npos) << record.msg;
    EXPECT_EQ(record.msg.find("short"), std::string::npos) << record.msg;
  }
}

TEST_F(ProxyTest, SwitchServiceErrorRunsTheCallbackOncePerDial) {
  // Only a Dialer without its engine fails with a switch-service error.
  Proxy proxy(Dialer{}, "j6wss://tunnel.test/?addrs=x");
  testing::CallRecorder calls;
  proxy.SetErrorCallback(
      [&](const common::Error& error, const std::string& network, const std::string& address) {
        calls.Add(error.Message() + " " + network + " " + address);
      });
  // Dialer{} fails with "dialer not initialized", which counts as a switch-service error.
  const auto tcp = Run(proxy.DialContext(Flow(kFlowTCP, "2001:db8::1", 53)));
  ASSERT_FALSE(tcp);
  EXPECT_TRUE(IsSwitchServiceError(&tcp.error()));
  // WaitFor rather than an immediate check, so the test holds however the callback is delivered.
  ASSERT_TRUE(calls.WaitFor(1));
  const auto packets = Run(proxy.DialUDP(Flow(kFlowUDP, "192.0.2.1", 53)));
  ASSERT_FALSE(packets);
  ASSERT_TRUE(calls.WaitFor(2));
  auto seen = calls.Seen();
  // Sorted so the check does not depend on the order of delivery.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"dialer not initialized tcp [2001:db8::1]:53",
                                            "dialer not initialized udp 192.0.2.1:53"}));
  EXPECT_EQ(log_.Count("[j6-proxy] Failed to dial TCP tcp://[2001:db8::1]:53: dialer not initialized"), 1);
  EXPECT_EQ(log_.Count("[j6-proxy] Switch service error detected for TCP tcp://[2001:db8::1]:53: "
                       "dialer not initialized"),
            1);
  EXPECT_EQ(log_.Count("[j6-proxy] Dialing UDP connection: udp://192.0.2.1:53 (src: 10.0.0.2:40000, dst: "
                       "192.0.2.1:53)"),
            1);
  EXPECT_EQ(log_.Count("[j6-proxy] Switch service error detected for UDP udp://192.0.2.1:53: "
                       "dialer not initialized"),
            1);

  // Without a callback the error is only logged; an unknown kind keeps its number in the network text.
  proxy.SetErrorCallback({});
  // Network 7 goes through DialContext, so its failure is logged with the TCP texts while the
  // network text keeps the number.
  ASSERT_FALSE(Run(proxy.DialContext(Flow(7, "192.0.2.1", 80))));
  EXPECT_EQ(log_.Count("[j6-proxy] Switch service error detected for TCP network(7)://192.0.2.1:80: "
                       "dialer not initialized"),
            1);
  // The cleared callback adds no call; the count stays at the two from before.
  EXPECT_EQ(calls.Seen().size(), 2u);
}

// The dead address fails the session itself; that error is not a switch-service one, so only the
// Error line is logged and the callback stays silent.
TEST_F(ProxyTest, UnreachableServerFailsAtTheFirstDialWithoutCallback) {
  auto proxy = Create("j6wss://tunnel.test/?addrs=" + DeadAddress());
  ASSERT_TRUE(proxy);  // creating touches no network
  testing::CallRecorder calls;
  (*proxy)->SetErrorCallback([&](const auto&, const auto&, const auto&) { calls.Add("called"); });
  const auto conn = Run((*proxy)->DialContext(Flow(kFlowTCP, "127.0.0.1", 7)));
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().Message().starts_with("get session failed: all 1 addresses failed, last error: "))
      << conn.error().Message();
  EXPECT_EQ(log_.Count("[j6-proxy] Failed to dial TCP tcp://127.0.0.1:7: " + conn.error().Message()), 1);
  EXPECT_TRUE(log_.MessagesStartingWith("[j6-proxy] Switch service error").empty());
  EXPECT_TRUE(calls.Seen().empty());
}

// Against j6-testd: a TLS listener (our test CA as the trust anchor) and its echo target.
class ProxyInteropTest : public ProxyTest {
 protected:
  // j6-testd listens for WSS on an ephemeral port with the test certificate and runs an echo
  // target on another port.
  ProxyInteropTest()
      : peer_({"-wss", "127.0.0.1:0", "-cert", Cert("server.pem"), "-key", Cert("server.key"), "-echo",
               "127.0.0.1:0"}) {
    const auto echo = peer_.Listeners("echo").at(0);
    // The listener text is host:port, split at the last colon.
    const auto colon = echo.rfind(':');
    echo_ = udp::endpoint(make_address(echo.substr(0, colon)),
                          static_cast<std::uint16_t>(std::stoi(echo.substr(colon + 1))));
    // The host name tunnel.test is never resolved for the connection; addrs points at the peer's
    // real listener, and "tok" is the token.
    auto proxy = Create("j6wss://tok@tunnel.test/?addrs=" + peer_.Listeners("wss").at(0));
    EXPECT_TRUE(proxy);
    if (proxy) proxy_ = *proxy;
  }

  static std::string Cert(const char* name) { return (testing::TestCerts() / name).string(); }
  ProxyFlow EchoFlow(std::uint8_t network) const {
    return Flow(network, echo_.address().to_string(), echo_.port());
  }

  testing::PeerTrust trust_;
  J6Peer peer_;
  udp::endpoint echo_;
  std::shared_ptr<Proxy> proxy_;
};

// Sends `data` through the stream and reads the echo back, writing in pieces so neither side waits on a
// full buffer.
asio::awaitable<common::Result<std::vector<std::byte>>> EchoStream(std::shared_ptr<NetConn> stream,
                                                                   std::vector<std::byte> data) {
  std::vector<std::byte> back(data.size());
  std::size_t received = 0;
  // Runs until everything is both sent and echoed. Each pass writes at most 20000 bytes and then
  // reads until all sent bytes are back, so no more than 20000 bytes are in flight. 3 MiB (3145728
  // bytes) takes 157 full writes and one of 5728.
  for (std::size_t sent = 0; sent < data.size() || received < data.size();) {
    const std::size_t n = std::min<std::size_t>(20000, data.size() - sent);
    // n is zero only once everything is sent, which the inner drain reaches on the same pass as
    // the last write.
    if (n > 0) {
      auto written = co_await stream->Write(std::span(data).subspan(sent, n));
      if (!written) co_return written.error();
      sent += n;
    }
    while (received < sent) {
      auto got = co_await stream->Read(std::span(back).subspan(received));
      if (!got) co_return got.error();
      received += *got;
    }
  }
  co_return back;
}

TEST_F(ProxyInteropTest, TcpFlowEchoesIntact) {
  ASSERT_TRUE(proxy_);
  auto stream = Run(proxy_->DialContext(EchoFlow(kFlowTCP)));
  ASSERT_TRUE(stream) << stream.error().Message();
  // 3 << 20 is 3145728 bytes, enough for many tunnel frames in each direction.
  const auto data = Pattern(3 << 20, 1);
  const auto back = Run(EchoStream(*stream, data));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(Sha256(*back), Sha256(data));
  (void)(*stream)->Close();

  const auto target = endpointText(echo_);
  const auto socks = peer_.Records("socks");
  // One stream gives exactly one SOCKS5 exchange at the peer, a CONNECT to the echo target.
  ASSERT_EQ(socks.size(), 1u);
  EXPECT_EQ(socks[0].value("cmd", ""), "CONNECT");
  EXPECT_EQ(socks[0].value("target", ""), target);
  EXPECT_EQ(log_.Count("[j6-proxy] Dialing TCP connection: tcp://" + target), 1);
  EXPECT_EQ(log_.Count("[j6-proxy] TCP connection established: tcp://" + target), 1);
  const auto handshakes = peer_.Records("handshake");
  ASSERT_FALSE(handshakes.empty());
  // The first handshake the peer saw was over TLS.
  EXPECT_TRUE(handshakes[0].value("tls", false));
}

// 100 datagrams echoed, each sent without a destination, to the destination, or to its IPv4-mapped
// form; a datagram to another address after each, which the NAT filter drops.
asio::awaitable<common::Result<int>> EchoDatagrams(std::shared_ptr<streamToPacketConnAdapter> conn,
                                                   udp::endpoint echo) {
  const udp::endpoint mapped(make_address("::ffff:" + echo.address().to_string()), echo.port());
  const udp::endpoint other(make_address("127.0.0.1"), static_cast<std::uint16_t>(echo.port() + 1));
  int ok = 0;
  for (int i = 0; i < 100; ++i) {
    // Sizes run from 1 up to 1 + 99 * 97 = 9604 bytes, each with its own seed.
    const auto data = Pattern(1 + i * 97, i);
    std::optional<udp::endpoint> to;
    // i % 3 cycles through no destination, the destination itself and its mapped form.
    if (i % 3 == 1) to = echo;
    if (i % 3 == 2) to = mapped;
    auto sent = co_await conn->WriteTo(data, to);
    if (!sent) co_return sent.error();
    auto dropped = co_await conn->WriteTo(data, other);
    if (!dropped) co_return dropped.error();
    // A dropped datagram also reports its full length.
    if (*sent != data.size() || *dropped != data.size()) co_return common::Error("short write");
    std::vector<std::byte> back(65536);
    auto got = co_await conn->ReadFrom(back);
    if (!got) co_return got.error();
    back.resize(got->size);
    // An iteration counts only when the echoed bytes match and the reported sender is the echo
    // endpoint, which the adapter always gives as its fixed remote.
    if (back == data && got->from == echo) ++ok;
  }
  co_return ok;
}

TEST_F(ProxyInteropTest, UdpFlowEchoesThroughTheNatFilter) {
  ASSERT_TRUE(proxy_);
  auto conn = Run(proxy_->DialUDP(EchoFlow(kFlowUDP)));
  ASSERT_TRUE(conn) << conn.error().Message();
  // The adapter's local address is fixed, whatever the tunnel stream's is.
  EXPECT_EQ((*conn)->LocalAddr(), (NetAddr{"udp", "0.0.0.0:0"}));
  const auto echoed = Run(EchoDatagrams(*conn, echo_));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, 100);

  // Too big for one frame: refused whole, nothing sent.
  const auto oversized = Run((*conn)->WriteTo(Pattern(32768, 0), std::nullopt));
  ASSERT_FALSE(oversized);
  // The log line is matched against the stream's own error text, whatever it is.
  EXPECT_EQ(log_.Count("[j6-proxy] UDP packet write error (32768 bytes): " + oversized.error().Message()), 1);

  const auto target = endpointText(echo_);
  // Waits until the peer has logged at least 200 udp records, then counts only the outbound ones.
  ASSERT_TRUE(peer_.WaitFor("udp", [](const auto& records) { return records.size() >= 200; }));
  int out = 0;
  for (const auto& record : peer_.Records("udp")) out += record.value("dir", "") == "out" ? 1 : 0;
  EXPECT_EQ(out, 100);  // the filtered and the oversized datagrams never reached the wire
  // One drop line per loop iteration, naming the flow's source and destination and the refused
  // target.
  EXPECT_EQ(
      log_.Count(common::Sprintf("[j6-proxy] Symmetric NAT filter: 10.0.0.2:40000->%s, dropping packet to "
                                 "127.0.0.1:%d",
                                 target, echo_.port() + 1)),
      100);
  EXPECT_EQ(peer_.Records("socks").at(0).value("cmd", ""), "UDP_ASSOCIATE");

  // The first Close closes the stream (its FIN reaches the peer); after it, everything ends the stream.
  ASSERT_TRUE((*conn)->Close());
  // The second Close succeeds too, but only logs that the adapter is already closed.
  ASSERT_TRUE((*conn)->Close());
  EXPECT_EQ(log_.Count("[j6-proxy] Closing UDP adapter for 10.0.0.2:40000->" + target), 1);
  EXPECT_EQ(log_.Count("[j6-proxy] UDP adapter already closed"), 1);
  std::vector<std::byte> buffer(16);
  // After Close, ReadFrom and WriteTo fail with EndOfStream before touching the stream.
  const auto read = Run((*conn)->ReadFrom(buffer));
  ASSERT_FALSE(read);
  EXPECT_TRUE(IsEndOfStream(read.error()));
  const auto write = Run((*conn)->WriteTo(buffer, std::nullopt));
  ASSERT_FALSE(write);
  EXPECT_TRUE(IsEndOfStream(write.error()));
  EXPECT_EQ(log_.Count("[j6-proxy] UDP adapter read from closed connection"), 1);
  EXPECT_EQ(log_.Count("[j6-proxy] UDP adapter write to closed connection"), 1);
  // The stream's FIN frame arrives at the peer as an inbound frame.
  EXPECT_TRUE(peer_.WaitFor("frame", [](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) {
      return f.value("dir", "") == "in" && f.value("cmd", "") == "FIN";
    });
  }));
}

// Starts a read on `conn`; its result tells whether it returned data.
std::future<bool> PendingRead(asio::io_context& io, std::shared_ptr<NetConn> conn) {
  // use_future lets the test thread wait on the read with a timeout while it closes the proxy.
  return asio::co_spawn(
      io,
      [conn]() -> asio::awaitable<bool> {
        std::vector<std::byte> buffer(64);
        co_return (co_await conn->Read(buffer)).ok();
      },
      asio::use_future);
}

TEST_F(ProxyInteropTest, ClosingTheProxyEndsItsFlows) {
  ASSERT_TRUE(proxy_);
  auto stream = Run(proxy_->DialContext(EchoFlow(kFlowTCP)));
  ASSERT_TRUE(stream) << stream.error().Message();
  auto packets = Run(proxy_->DialUDP(EchoFlow(kFlowUDP)));
  ASSERT_TRUE(packets) << packets.error().Message();

  // Both flows wait for data that never comes, until the proxy closes (the adapter's Read is its stream's).
  auto tcp_read = PendingRead(pool_.io(), *stream);
  auto udp_read = PendingRead(pool_.io(), *packets);
  // Called from the test thread, since Close blocks until the dialer's event loop ends.
  ASSERT_TRUE(proxy_->Close());
  ASSERT_EQ(tcp_read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ASSERT_EQ(udp_read.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // Each pending read ends with an error, not data.
  EXPECT_FALSE(tcp_read.get());
  EXPECT_FALSE(udp_read.get());

  const auto after = Run(proxy_->DialContext(EchoFlow(kFlowTCP)));
  ASSERT_FALSE(after);
  // After Close, every dial fails with this fixed message.
  EXPECT_EQ(after.error().Message(), "dialer closed");
  EXPECT_EQ(log_.Count("[j6-proxy] Closing proxy and underlying dialer"), 1);
  // Every path of the session has gone from the peer.
  EXPECT_TRUE(peer_.WaitFor("path_close", [](const auto& records) {
    // A record with zero paths means the peer saw the session's last path close.
    return std::any_of(records.begin(), records.end(),
                       [](const auto& r) { return r.value("paths", -1) == 0; });
  }));
}

}  // namespace
}  // namespace zelto::j6
