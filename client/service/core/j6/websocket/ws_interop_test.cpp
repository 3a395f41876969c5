// The WebSocket path and the session dialer against the independent tunnel server j6-testd: what goes on
// the wire (its log is the oracle), refusals, the heartbeat, and sessions over several addresses.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include "client/service/core/j6/mux/mux_frame.h"
#include "client/service/core/j6/mux/mux_stream.h"
#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/proxy/multipath_ws_dialer.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "client/service/core/j6/websocket/ws_path_dialer.h"
#include "tests/support/test_support.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::J6Peer;
using testing::TestCerts;

// Each test dials through a real WSPathDialer against a J6Peer, whose JSON records say what
// arrived on the wire. Reports from the upgrade go to events_.
class WSInteropTest : public ::testing::Test {
 protected:
  template <class T>
  T Run(asio::awaitable<T> task) {
    return pool_.Run(std::move(task));
  }

  // One path to `address` for the tunnel URL `url_text`.
  common::Result<std::shared_ptr<WSAdapter>> Connect(const std::string& url_text, const std::string& address,
                                                     std::shared_ptr<const J6Credentials> credentials,
                                                     WSTimings timings = {}) {
    UpgradeSettings settings;
    // Dereferenced unchecked, so every URL a test passes must parse.
    settings.url = *ParseTunnelURL(url_text);
    settings.logPrefix = "[test]";
    settings.credentials = std::move(credentials);
    settings.ws = timings;
    // The reporter shares events_, so a 401 or 402 from the upgrade shows up in events_->auth.
    settings.reports = TunnelReporter(events_);
    ConnErrorTable errors("[test]", settings.reports);
    // This signal is never set, so no dial here ends early by close.
    const Signal never_stopped;
    WSPathDialer dialer(io_.get_executor(), settings, errors, never_stopped);
    // Every path in one test sends the same sessionID_, which the handshake records are compared
    // against.
    return Run(dialer.createWebSocketConn(address, sessionID_, true));
  }

  static std::string Cert(const char* name) { return (TestCerts() / name).string(); }

  const std::string sessionID_ = *generateSessionID();
  const std::shared_ptr<testing::RecordedTunnelEvents> events_ =
      std::make_shared<testing::RecordedTunnelEvents>();
  testing::PeerTrust trust_;
  testing::IoPool pool_;
  asio::io_context& io_ = pool_.io();
};

// A record without "header_names" gives an empty list, and Has then finds nothing.
std::vector<std::string> HeaderNames(const json& record) {
  return record.value("header_names", std::vector<std::string>{});
}
bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST_F(WSInteropTest, HandshakeCarriesTheJ6HeadersAndOnlyTheChosenCredential) {
  // Both listeners bind ephemeral loopback ports; Listeners returns the bound addresses.
  J6Peer peer(
      {"-wss", "127.0.0.1:0", "-ws", "127.0.0.1:0", "-cert", Cert("server.pem"), "-key", Cert("server.key")});
  const std::string wss = peer.Listeners("wss").at(0);
  const std::string ws = peer.Listeners("ws").at(0);
  const auto token = std::make_shared<testing::FixedCredentials>("tok-123", "udid-1");
  const auto none = std::make_shared<testing::FixedCredentials>("", "udid-1");
  struct Case {
    std::string url;
    std::string address;
    std::shared_ptr<const J6Credentials> credentials;
    bool tls;
    std::string auth;           // as the peer classifies it
    std::string authorization;  // as sent
  };
  // A URL user part gives Basic over either scheme. Without one, the token goes only over TLS, and
  // an empty token sends no token headers. Upper-case schemes parse too. The URL host feeds only
  // Host and SNI; TCP always goes to the peer's listener.
  const Case cases[] = {
      {"j6wss://user@tunnel.test:8443/?addrs=x", wss, token, true, "basic", "Basic dXNlcjo="},
      {"J6WSS://tunnel.test/?addrs=x", wss, token, true, "token", ""},
      {"J6WSS://tunnel.test/?addrs=x", wss, none, true, "none", ""},
      {"j6ws://u%40x:pw@tunnel.test:8080/?addrs=x", ws, token, false, "basic", "Basic dUB4OnB3"},
      {"j6ws://tunnel.test/?addrs=x", ws, token, false, "none", ""},  // no token over plain ws
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto conn = Connect(c.url, c.address, c.credentials);
    ASSERT_TRUE(conn) << c.url << ": " << conn.error().Message();
    (void)(*conn)->Close();
    // The peer logs one handshake per connection in order, so record i belongs to case i; waiting
    // for more than i records keeps the test from reading before the peer logged it.
    ASSERT_TRUE(peer.WaitFor("handshake", [&](const auto& r) { return r.size() > i; }));
    const json h = peer.Records("handshake").at(i);
    SCOPED_TRACE(c.url + "\n" + h.dump());
    const auto url = *ParseTunnelURL(c.url);
    EXPECT_EQ(h.value("tls", false), c.tls);
    if (c.tls) {
      // SNI is the URL's hostname without its port, although the socket is connected to a loopback
      // address.
      EXPECT_EQ(h.value("sni", ""), "tunnel.test");
    }
    EXPECT_EQ(h.value("method", ""), "GET");
    EXPECT_EQ(h.value("path", ""), "/j6v3");
    EXPECT_EQ(h.value("host", ""), url.Host);
    EXPECT_TRUE(h.value("user_agent_ok", false));
    EXPECT_EQ(h.value("session_id", ""), sessionID_);
    EXPECT_TRUE(h.value("session_id_ok", false));
    EXPECT_TRUE(h.value("deflate_offer_ok", false));
    EXPECT_EQ(h.value("deflate", ""), "accepted");
    EXPECT_EQ(h.value("auth", ""), c.auth);
    EXPECT_EQ(h.value("authorization", ""), c.authorization);
    const auto names = HeaderNames(h);
    EXPECT_TRUE(Has(names, "X-J6-Session-Id"));
    // The token and device id headers appear together, only on the token path.
    EXPECT_EQ(Has(names, "X-J6-Token"), c.auth == "token");
    EXPECT_EQ(Has(names, "X-J6-Udid"), c.auth == "token");
    if (c.auth == "token") {
      EXPECT_EQ(h.value("token", ""), "tok-123");
      EXPECT_EQ(h.value("udid", ""), "udid-1");
    }
  }
}

TEST_F(WSInteropTest, RefusedUpgradesAndUntrustedServersFail) {
  testing::CallRecorder& auth = events_->auth;
  const auto creds = std::make_shared<testing::FixedCredentials>("", "");
  {
    // This peer answers every upgrade with 401.
    J6Peer refusing({"-ws", "127.0.0.1:0", "-upgrade-status", "401"});
    auto conn = Connect("j6ws://tunnel.test/?addrs=x", refusing.Listeners("ws").at(0), creds);
    ASSERT_FALSE(conn);
    // The upgrade's "bad handshake" text arrives wrapped by the dialer's prefix.
    EXPECT_EQ(conn.error().Message(), "websocket upgrade failed: websocket: bad handshake");
    EXPECT_TRUE(IsClientFatalError(&conn.error()));
    ASSERT_TRUE(auth.WaitFor(1));
    // The refused status reaches the auth callback exactly once.
    EXPECT_EQ(auth.Seen(), std::vector<std::string>{"401"});
  }
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want;  // in the error text
  };
  // A certificate from another authority and one for another name both fail verification. "bad
  // deflate" makes the peer accept compression without the no-context-takeover parameters.
  const Case cases[] = {
      {"foreign CA",
       {"-cert", Cert("foreign.pem"), "-key", Cert("foreign.key")},
       "certificate verify failed"},
      {"wrong name",
       {"-cert", Cert("wrongname.pem"), "-key", Cert("wrongname.key")},
       "certificate verify failed"},
      {"bad deflate",
       {"-cert", Cert("server.pem"), "-key", Cert("server.key"), "-deflate", "bad"},
       "websocket: invalid compression negotiation"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-wss", "127.0.0.1:0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    J6Peer peer(args);
    auto conn = Connect("j6wss://tunnel.test/?addrs=x", peer.Listeners("wss").at(0), creds);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_NE(conn.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << conn.error().Message();
    // Only the two TLS failures have their category checked here.
    if (c.name != "bad deflate") {
      EXPECT_EQ(ClassifyError(&conn.error()), ErrorCategory::kFatal) << c.name;
    }
  }
  // Still one auth report: the TLS and deflate failures carry no HTTP status, so they trigger no
  // callback.
  EXPECT_EQ(auth.Seen().size(), 1u);
}

TEST_F(WSInteropTest, LongWritesGoOutInFramesOf4096Bytes) {
  const auto creds = std::make_shared<testing::FixedCredentials>("", "");
  for (const bool compressed : {false, true}) {
    J6Peer peer({"-ws", "127.0.0.1:0", "-deflate", compressed ? "accept" : "off"});
    auto conn = Connect("j6ws://tunnel.test/?addrs=x", peer.Listeners("ws").at(0), creds);
    ASSERT_TRUE(conn) << conn.error().Message();
    // 10000 bytes in 4096-byte frames: 4096 + 4096 + 1808.
    std::vector<std::byte> message(10000, std::byte{0x5a});
    const auto written = Run((*conn)->WriteMessage(message, SteadyClock()->Now() + std::chrono::seconds(10)));
    EXPECT_TRUE(written);
    std::vector<std::pair<std::string, int>> data_frames;
    // The predicate reruns over all records so far, so it rebuilds data_frames each time and is
    // done once a data frame with fin arrives.
    ASSERT_TRUE(peer.WaitFor("ws_frame", [&](const auto& records) {
      data_frames.clear();
      bool finished = false;
      for (const auto& r : records) {
        const std::string op = r.value("op", "");
        if (op != "binary" && op != "continuation") continue;
        // rsv1 marks a compressed message and appears only on its first frame; every client frame
        // must be masked.
        EXPECT_EQ(r.value("rsv1", false), compressed && op == "binary");
        EXPECT_TRUE(r.value("masked", false));
        data_frames.emplace_back(op, r.value("len", 0));
        finished = r.value("fin", false);
      }
      return finished;
    }));
    (void)(*conn)->Close();
    if (!compressed) {
      const std::vector<std::pair<std::string, int>> want = {
          {"binary", 4096}, {"continuation", 4096}, {"continuation", 1808}};
      EXPECT_EQ(data_frames, want);
    } else {
      ASSERT_FALSE(data_frames.empty());
      // Compressed, only the first frame's size is checked.
      EXPECT_LT(data_frames.at(0).second, 1000);  // 10000 equal bytes deflate to a few
    }
  }
}

// With compression agreed, a message that deflate cannot shrink goes out as it is, and so do the messages
// right after it, untried; the server takes both kinds. The messages are multiplexer frames for a stream
// never opened, which the server reads and drops.
TEST_F(WSInteropTest, IncompressibleMessagesGoOutUncompressed) {
  const auto creds = std::make_shared<testing::FixedCredentials>("", "");
  J6Peer peer({"-ws", "127.0.0.1:0", "-deflate", "accept"});
  auto conn = Connect("j6ws://tunnel.test/?addrs=x", peer.Listeners("ws").at(0), creds);
  ASSERT_TRUE(conn) << conn.error().Message();
  std::vector<std::byte> noise(3000);
  // The fixed seed makes the noise, and so its incompressibility, the same on each run.
  std::mt19937 random(4);
  for (auto& b : noise) b = std::byte(random() & 0xff);
  // Stream 1001 is never opened.
  const auto noisy = EncodeFrame(MuxCmd::kPSH, 1001, noise);
  const auto repetitive = EncodeFrame(MuxCmd::kPSH, 1001, std::vector<std::byte>(3000, std::byte{0x5a}));
  for (const auto* message : {&repetitive, &noisy, &repetitive}) {
    EXPECT_TRUE(Run((*conn)->WriteMessage(*message, SteadyClock()->Now() + std::chrono::seconds(10))));
  }
  std::vector<bool> compressed;
  ASSERT_TRUE(peer.WaitFor("ws_frame", [&](const auto& records) {
    compressed.clear();
    for (const auto& r : records) {
      if (r.value("op", "") == "binary") compressed.push_back(r.value("rsv1", false));
    }
    return compressed.size() == 3;
  }));
  // The first repetitive message compresses; the noise does not, and the repetitive one after it
  // is sent uncompressed without being tried.
  EXPECT_EQ(compressed, (std::vector<bool>{true, false, false}));
  (void)(*conn)->Close();
}

TEST_F(WSInteropTest, PongsGiveRoundTripTimesAndTheirAbsenceEndsThePath) {
  const auto creds = std::make_shared<testing::FixedCredentials>("", "");
  {
    J6Peer peer({"-ws", "127.0.0.1:0"});
    WSTimings frequent;
    // A 50 ms interval brings two pongs quickly.
    frequent.ping_interval = std::chrono::milliseconds(50);
    auto conn = Connect("j6ws://tunnel.test/?addrs=x", peer.Listeners("ws").at(0), creds, frequent);
    ASSERT_TRUE(conn);
    testing::CallRecorder rtt;
    (*conn)->SetRTTCallback(
        [&](std::chrono::nanoseconds sample) { rtt.Add(std::to_string(sample.count())); });
    // Pongs are handled inside reads, as the multipath connection's read loop does.
    auto reading = asio::co_spawn(
        io_, [path = *conn]() -> asio::awaitable<void> { const auto ignored = co_await path->ReadMessage(); },
        asio::use_future);
    EXPECT_TRUE(rtt.WaitFor(2));
    for (const auto& sample : rtt.Seen()) EXPECT_GT(std::stoll(sample), 0);
    (void)(*conn)->Close();
    // The read must end before rtt, which the callback captures by reference, leaves scope.
    reading.wait();
  }
  // This peer never answers pings.
  J6Peer silent({"-ws", "127.0.0.1:0", "-no-pong"});
  WSTimings quick;
  // Pings every 100 ms with a 300 ms wait for a pong, so a lone read fails within well under a
  // second.
  quick.pong_wait = std::chrono::milliseconds(300);
  quick.ping_interval = std::chrono::milliseconds(100);
  auto conn = Connect("j6ws://tunnel.test/?addrs=x", silent.Listeners("ws").at(0), creds, quick);
  ASSERT_TRUE(conn);
  const auto read = Run((*conn)->ReadMessage());
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().IsTimeoutInChain()) << read.error().Message();
  // The timeout surfaces with exactly this text.
  EXPECT_EQ(read.error().Message(), "i/o timeout");
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace zelto::j6
