// The J6 tunnel as the traffic path's tunnel proxy, against j6-testd on loopback: the proxy lives on an
// executor of its own and is called from another, as the relay engine and the DNS manager call it. The
// peer's event log tells what reached the wire.
#include "client/service/core/network/tun/dial/j6_tunnel_proxy.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "client/service/log/testing/log_capture.h"
#include "tests/support/test_support.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::make_address;
using j6::testing::J6Peer;

std::vector<std::byte> Pattern(std::size_t size, unsigned seed) {
  std::vector<std::byte> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = std::byte((i * 131 + i / 7 + seed) & 0xff);
  return data;
}

class J6TunnelProxyTest : public ::testing::Test {
 protected:
  J6TunnelProxyTest() {
    const std::string echo = echo_peer_.Listeners("echo").at(0);
    const auto colon = echo.rfind(':');
    echo_ = asio::ip::udp::endpoint(make_address(echo.substr(0, colon)),
                                    static_cast<std::uint16_t>(std::stoi(echo.substr(colon + 1))));
  }
  ~J6TunnelProxyTest() override {
    for (auto& proxy : proxies_) (void)proxy->Close();
  }

  static std::string Cert(const char* name) { return (j6::testing::TestCerts() / name).string(); }

  std::shared_ptr<j6::Proxy> ProxyTo(const J6Peer& peer) {
    j6::DialerOptions options;
    options.credentials = std::make_shared<j6::testing::FixedCredentials>("", "");
    options.stagger_delay = std::chrono::milliseconds(10);
    options.socks_timeout = std::chrono::milliseconds(500);
    auto proxy = j6::CreateProxy(proxy_pool_.io().get_executor(),
                                 "j6wss://tok@tunnel.test/?addrs=" + peer.Listeners("wss").at(0), options);
    EXPECT_TRUE(proxy);
    proxies_.push_back(*proxy);
    return *proxy;
  }

  FlowDescription EchoFlow(Network network) const {
    FlowDescription flow;
    flow.network = network;
    flow.source = make_address("10.0.0.2");
    flow.source_port = 40000;
    flow.destination = echo_.address();
    flow.destination_port = echo_.port();
    return flow;
  }

  static J6Peer StartPeer(std::vector<std::string> extra) {
    std::vector<std::string> arguments = {"-wss", "127.0.0.1:0",      "-cert", Cert("server.pem"),
                                          "-key", Cert("server.key"), "-echo", "127.0.0.1:0"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return J6Peer(arguments);
  }

  log::testing::LogCapture log_;
  j6::testing::PeerTrust trust_;
  j6::testing::IoPool proxy_pool_;   // the proxy's executor
  j6::testing::IoPool caller_pool_;  // the relay engine's
  J6Peer echo_peer_{{"-wss", "127.0.0.1:0", "-cert", Cert("server.pem"), "-key", Cert("server.key"), "-echo",
                     "127.0.0.1:0"}};
  asio::ip::udp::endpoint echo_;
  std::vector<std::shared_ptr<j6::Proxy>> proxies_;
};

// Writes `data` in pieces and reads the echo back.
asio::awaitable<common::Result<std::vector<std::byte>>> Echo(std::shared_ptr<Stream> stream,
                                                             std::vector<std::byte> data) {
  std::vector<std::byte> back(data.size());
  std::size_t received = 0;
  for (std::size_t sent = 0; sent < data.size();) {
    const std::size_t n = std::min<std::size_t>(16384, data.size() - sent);
    auto written = co_await stream->Write(std::span(data).subspan(sent, n));
    if (!written) co_return written.error();
    sent += n;
    while (received < sent) {
      auto got = co_await stream->Read(std::span(back).subspan(received));
      if (!got) co_return got.error();
      if (*got == 0) co_return common::Error("end of stream before the echo");
      received += *got;
    }
  }
  co_return back;
}

TEST_F(J6TunnelProxyTest, TcpFlowEchoesThroughDialContext) {
  auto tunnel = std::make_shared<J6TunnelProxy>(ProxyTo(echo_peer_), proxy_pool_.io().get_executor());
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto stream = caller_pool_.Run(tunnel->DialContext(deadline, EchoFlow(Network::kTcp)));
  ASSERT_TRUE(stream) << stream.error().Message();
  const auto data = Pattern(1 << 20, 3);
  const auto back = caller_pool_.Run(Echo(*stream, data));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(*back == data);
  (*stream)->Close();

  const auto socks = echo_peer_.Records("socks");
  ASSERT_EQ(socks.size(), 1u);
  EXPECT_EQ(socks[0].value("cmd", ""), "CONNECT");
  EXPECT_EQ(socks[0].value("target", ""), j6::endpointText(echo_));
  // Our close is the stream's FIN.
  EXPECT_TRUE(echo_peer_.WaitFor("frame", [](const auto& frames) {
    return std::any_of(frames.begin(), frames.end(), [](const auto& f) {
      return f.value("dir", "") == "in" && f.value("cmd", "") == "FIN";
    });
  }));
}

asio::awaitable<common::Result<std::string>> ExchangeDatagram(std::shared_ptr<PacketConn> conn,
                                                              asio::ip::udp::endpoint to, std::string text) {
  std::vector<std::byte> out(reinterpret_cast<const std::byte*>(text.data()),
                             reinterpret_cast<const std::byte*>(text.data()) + text.size());
  auto sent = co_await conn->WriteTo(out, to);
  if (!sent) co_return sent.error();
  std::vector<std::byte> buffer(65535);
  auto got = co_await conn->ReadFrom(buffer, std::chrono::steady_clock::now() + std::chrono::seconds(20));
  if (!got) co_return got.error();
  if (got->from != to) co_return common::Error("reply from " + j6::endpointText(got->from));
  co_return std::string(reinterpret_cast<const char*>(buffer.data()), got->size);
}

asio::awaitable<common::Result<Datagram>> ReadOnce(std::shared_ptr<PacketConn> conn, Deadline deadline) {
  std::vector<std::byte> buffer(64);
  co_return co_await conn->ReadFrom(buffer, deadline);
}

TEST_F(J6TunnelProxyTest, UdpFlowExchangesDatagramsThroughDialUDP) {
  auto tunnel = std::make_shared<J6TunnelProxy>(ProxyTo(echo_peer_), proxy_pool_.io().get_executor());
  auto conn = caller_pool_.Run(tunnel->DialUDP(EchoFlow(Network::kUdp)));
  ASSERT_TRUE(conn) << conn.error().Message();
  for (const std::string text : {"first datagram", "second"}) {
    const auto reply = caller_pool_.Run(ExchangeDatagram(*conn, echo_, text));
    ASSERT_TRUE(reply) << reply.error().Message();
    EXPECT_EQ(*reply, text);
  }
  // Nothing more comes: the read ends at its deadline as a time-out, as the relay's idle rule expects.
  const auto idle = caller_pool_.Run(ReadOnce(*conn, std::chrono::steady_clock::now()));
  ASSERT_FALSE(idle);
  EXPECT_TRUE(idle.error().IsTimeout()) << idle.error().Message();
  (*conn)->Close();
  EXPECT_EQ(echo_peer_.Records("socks").at(0).value("cmd", ""), "UDP_ASSOCIATE");
}

// An idle flow's relay waits for a datagram before it takes a buffer: the wait ends at its deadline as a
// time-out while nothing comes, and once a datagram is there.
TEST_F(J6TunnelProxyTest, UdpFlowWaitsForADatagramWithoutAReadBuffer) {
  auto tunnel = std::make_shared<J6TunnelProxy>(ProxyTo(echo_peer_), proxy_pool_.io().get_executor());
  auto conn = caller_pool_.Run(tunnel->DialUDP(EchoFlow(Network::kUdp)));
  ASSERT_TRUE(conn) << conn.error().Message();
  const auto quiet = caller_pool_.Run((*conn)->WaitReadable(std::chrono::steady_clock::now()));
  ASSERT_FALSE(quiet.ok());
  EXPECT_TRUE(quiet.error().IsTimeout()) << quiet.error().Message();

  const std::string text = "wake";
  const std::vector<std::byte> datagram(reinterpret_cast<const std::byte*>(text.data()),
                                        reinterpret_cast<const std::byte*>(text.data()) + text.size());
  ASSERT_TRUE(caller_pool_.Run((*conn)->WriteTo(datagram, echo_)));
  const Deadline later = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const auto ready = caller_pool_.Run((*conn)->WaitReadable(later));
  EXPECT_TRUE(ready.ok()) << ready.error().Message();
  const auto echoed = caller_pool_.Run(ReadOnce(*conn, later));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(echoed->size, text.size());
  (*conn)->Close();
}

// The DNS manager's side: a stream dialled, written and read on the caller's loop, with the proxy's
// executor and without it; the question leaves in one write and comes back in pieces.
TEST_F(J6TunnelProxyTest, DialStreamGivesAStreamOfTheCallersLoop) {
  auto proxy = ProxyTo(echo_peer_);
  const std::shared_ptr<J6TunnelProxy> tunnels[] = {
      std::make_shared<J6TunnelProxy>(proxy, proxy_pool_.io().get_executor()),
      std::make_shared<J6TunnelProxy>(proxy)};
  for (const auto& tunnel : tunnels) {
    auto conn = caller_pool_.Run(tunnel->DialStream(EchoFlow(Network::kTcp)));
    ASSERT_TRUE(conn) << conn.error().Message();
    (*conn)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    const std::string question("\x00\x05hello", 7);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(question.data()), question.size());
    const common::Status written = caller_pool_.Run((*conn)->Write(bytes));
    ASSERT_TRUE(written.ok()) << written.error().Message();
    std::string back;
    std::vector<uint8_t> buffer(4);  // smaller than the answer: read in pieces
    while (back.size() < question.size()) {
      auto n = caller_pool_.Run((*conn)->Read(buffer));
      ASSERT_TRUE(n) << n.error().Message();
      ASSERT_GT(*n, 0u);
      back.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    EXPECT_EQ(back, question);

    // Past its deadline a read is a time-out.
    (*conn)->SetDeadline(std::chrono::steady_clock::now());
    auto late = caller_pool_.Run((*conn)->Read(buffer));
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().IsTimeout()) << late.error().Message();
    (*conn)->Close();
  }
  EXPECT_EQ(echo_peer_.Records("socks").size(), 2u);
}

// A peer that stops answering after the handshake: the dial gives up at the relay's deadline (or the
// stream dial's bound) with a time-out instead of waiting for the tunnel's own.
TEST_F(J6TunnelProxyTest, DialsGiveUpAtTheirDeadline) {
  J6Peer silent = StartPeer({"-silent"});
  auto proxy = ProxyTo(silent);
  auto tunnel =
      std::make_shared<J6TunnelProxy>(proxy, proxy_pool_.io().get_executor(), std::chrono::milliseconds(100));
  const Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  const auto stream = caller_pool_.Run(tunnel->DialContext(deadline, EchoFlow(Network::kTcp)));
  ASSERT_FALSE(stream);
  EXPECT_TRUE(stream.error().IsTimeout());
  EXPECT_EQ(stream.error().Message(), "context deadline exceeded");

  const auto conn = caller_pool_.Run(tunnel->DialStream(EchoFlow(Network::kTcp)));
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace zelto::tun
