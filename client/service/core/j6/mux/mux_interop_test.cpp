// The multiplexer and the SOCKS5 exchange against the independent tunnel server j6-testd, run straight
// over TCP (its raw listener: one session per connection, no WebSocket). Its log is the oracle for the
// frames we sent.
#include <gtest/gtest.h>

#include "client/service/core/j6/socks5/socks5_connect.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "client/service/core/j6/testing/mux_fixture.h"
#include "client/service/core/j6/testing/tcp_test_conn.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::J6Peer;

class MuxInteropTest : public testing::MuxFixture {
 protected:
  // A raw listener and an echo target, plus `flags`.
  std::unique_ptr<J6Peer> StartPeer(std::vector<std::string> flags = {}) {
    flags.insert(flags.end(), {"-raw", "127.0.0.1:0", "-echo", "127.0.0.1:0"});
    auto peer = std::make_unique<J6Peer>(flags);
    echo_ = peer->Listeners("echo").at(0);
    return peer;
  }
  std::shared_ptr<MuxSession> Connect(const J6Peer& peer, const MuxConfig& config = {}) {
    auto conn =
        Await(Start([address = peer.Listeners("raw").at(0)] { return testing::DialTestTCP(address); }));
    EXPECT_TRUE(conn.ok());
    return conn.ok() ? NewSession(*conn, config) : nullptr;
  }
  // A new stream of `session` through SOCKS5 to the echo target.
  std::shared_ptr<NetConn> Dial(const std::shared_ptr<MuxSession>& session, const std::string& network) {
    auto conn = Await(Start(
        [session, network, echo = echo_]() -> asio::awaitable<common::Result<std::shared_ptr<NetConn>>> {
          auto stream = co_await session->OpenStream();
          if (!stream.ok()) co_return stream.error();
          co_return co_await socks5Connect(*stream, network, echo);
        }));
    EXPECT_TRUE(conn.ok()) << conn.error().Message();
    return conn.ok() ? *conn : nullptr;
  }
  // Writes `data` and reads as much back.
  common::Result<std::vector<std::byte>> Echo(const std::shared_ptr<NetConn>& conn,
                                              std::vector<std::byte> data) {
    return Await(Start([conn, data]() -> asio::awaitable<common::Result<std::vector<std::byte>>> {
      if (auto sent = co_await conn->Write(data); !sent.ok()) co_return sent.error();
      std::vector<std::byte> back(data.size());
      if (auto got = co_await ReadFull(*conn, back); !got.ok()) co_return got.error();
      co_return back;
    }));
  }
  // The frames the client sent in `session` ("raw-1" is the first connection), as command and stream id.
  static std::vector<json> FramesIn(const J6Peer& peer, const std::string& session) {
    std::vector<json> frames;
    for (auto& record : peer.Records("frame")) {
      if (record.value("dir", "") == "in" && record.value("session", "") == session) frames.push_back(record);
    }
    return frames;
  }
  static std::vector<std::uint32_t> SynIDs(const std::vector<json>& frames) {
    std::vector<std::uint32_t> ids;
    for (const auto& frame : frames) {
      if (frame.value("cmd", "") == "SYN") ids.push_back(frame.value("sid", 0u));
    }
    return ids;
  }

  std::string echo_;
};

TEST_F(MuxInteropTest, FiftyStreamsOfOneMebibyteEchoIntact) {
  auto peer = StartPeer({"-log-frames=false"});
  auto session = Connect(*peer);
  ASSERT_NE(session, nullptr);
  constexpr int kStreams = 50;
  constexpr std::size_t kBytes = 1 << 20;
  std::vector<std::future<common::Result<bool>>> results;
  for (int i = 0; i < kStreams; ++i) {
    results.push_back(Start([session, i, echo = echo_]() -> asio::awaitable<common::Result<bool>> {
      auto stream = co_await session->OpenStream();
      if (!stream.ok()) co_return stream.error();
      auto conn = co_await socks5Connect(*stream, "tcp", echo);
      if (!conn.ok()) co_return conn.error();
      co_return co_await testing::EchoMatches(*conn, kBytes, 1000 + i, kBytes);
    }));
  }
  int matching = 0;
  for (auto& result : results) {
    auto r = Await(std::move(result));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    matching += *r ? 1 : 0;
  }
  EXPECT_EQ(matching, kStreams);
}

TEST_F(MuxInteropTest, StreamIDsAndFrameSizesOnTheWire) {
  auto peer = StartPeer();
  for (int n = 0; n < 2; ++n) {  // a new session starts again at 3
    auto session = Connect(*peer);
    ASSERT_NE(session, nullptr);
    auto first = Dial(session, "tcp");
    auto second = Dial(session, "tcp");
    ASSERT_NE(second, nullptr);
    auto back = Echo(first, testing::RandomBytes(40000, 1));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(testing::Sha256(*back), testing::Sha256(testing::RandomBytes(40000, 1)));
  }
  for (const std::string session : {"raw-1", "raw-2"}) {
    SCOPED_TRACE(session);
    std::vector<json> frames;
    ASSERT_TRUE(peer->WaitFor("frame", [&](const auto&) {
      frames = FramesIn(*peer, session);
      return SynIDs(frames).size() == 2 && frames.size() >= 8;
    }));
    EXPECT_EQ(SynIDs(frames), (std::vector<std::uint32_t>{3, 5}));
    // Stream 3 sent the greeting with the request in one frame, then the 40000-byte write.
    std::vector<int> psh3;
    for (const auto& frame : frames) {
      if (frame.value("cmd", "") == "PSH" && frame.value("sid", 0) == 3)
        psh3.push_back(frame.value("len", 0));
    }
    EXPECT_EQ(psh3, (std::vector<int>{3 + 16, 32768, 7232}));  // the request names 127.0.0.1
  }
}

TEST_F(MuxInteropTest, UdpDatagramsEchoThroughTheStream) {
  auto peer = StartPeer();
  auto session = Connect(*peer);
  ASSERT_NE(session, nullptr);
  auto conn = Dial(session, "udp");
  ASSERT_NE(conn, nullptr);
  int echoed = 0;
  for (int i = 0; i < 100; ++i) {
    const auto datagram = testing::RandomBytes(1 + i * 13, i);
    auto back = Await(Start([conn, datagram]() -> asio::awaitable<common::Result<std::vector<std::byte>>> {
      if (auto sent = co_await conn->Write(datagram); !sent.ok()) co_return sent.error();
      std::vector<std::byte> buffer(2000);
      auto n = co_await conn->Read(buffer);
      if (!n.ok()) co_return n.error();
      buffer.resize(*n);
      co_return buffer;
    }));
    ASSERT_TRUE(back.ok()) << back.error().Message();
    echoed += *back == datagram ? 1 : 0;
  }
  EXPECT_EQ(echoed, 100);
}

TEST_F(MuxInteropTest, KeepAliveSendsNopsAndClosesASilentPeer) {
  // The periods shortened; the behaviour is the one of 5 s and 15 s. The time-out leaves room for a loaded
  // machine to run the peer's 10 ms NOPs late without the session giving up on it.
  MuxConfig config;
  config.keep_alive_interval = 20ms;
  config.keep_alive_timeout = 1s;
  {
    auto peer = StartPeer({"-mux-keepalive", "10ms"});
    auto session = Connect(*peer, config);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(peer->WaitFor("frame", [](const auto& frames) {
      return std::count_if(frames.begin(), frames.end(), [](const json& f) {
               return f.value("cmd", "") == "NOP" && f.value("sid", 1) == 0 && f.value("dir", "") == "in";
             }) >= 3;
    }));
  }
  auto silent = StartPeer({"-silent"});
  auto session = Connect(*silent, config);
  ASSERT_NE(session, nullptr);
  EXPECT_TRUE(Eventually([&] { return session->IsClosed(); }));
}

TEST_F(MuxInteropTest, FaultsInjectedByThePeer) {
  struct Case {
    const char* inject;
    std::string first_read;  // on the stream after the injected frame
    bool session_goes_on;
  };
  for (const Case& c : {Case{"bad-version", "error: invalid protocol", false},
                        Case{"bad-cmd", "error: invalid protocol", false}, Case{"server-syn", "ok", true},
                        Case{"upd", "ok", true}, Case{"psh-closed", "ok", true}}) {
    SCOPED_TRACE(c.inject);
    auto peer = StartPeer({"-inject", c.inject});
    auto session = Connect(*peer);
    ASSERT_NE(session, nullptr);
    auto conn = Dial(session, "tcp");
    ASSERT_NE(conn, nullptr);
    const bool after_fin = std::string(c.inject) == "psh-closed";
    auto injected = [&peer] {
      return peer->WaitFor("inject", [](const auto& records) { return !records.empty(); });
    };
    ASSERT_TRUE(after_fin || injected());
    auto sent = Await(Start([conn]() -> asio::awaitable<common::Result<std::size_t>> {
      const auto ok = testing::Bytes("ok");
      co_return co_await conn->Write(ok);
    }));
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(ReadOnce(conn), c.first_read);
    ASSERT_TRUE(conn->Close().ok());
    ASSERT_TRUE(!after_fin || injected());  // the late data went out
    if (!c.session_goes_on) continue;
    auto next = Dial(session, "tcp");  // after the FIN of the first (and, for psh-closed, late data)
    ASSERT_NE(next, nullptr);
    auto back = Echo(next, testing::Bytes("still here"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(testing::Text(*back), "still here");
    EXPECT_EQ(session->NumStreams(), 1);
  }
}

}  // namespace
}  // namespace zelto::j6
