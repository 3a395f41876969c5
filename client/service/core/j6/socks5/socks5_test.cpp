#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>

#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/socks5/socks5_codec.h"
#include "client/service/core/j6/socks5/socks5_connect.h"
#include "client/service/core/j6/socks5/udp_tunnel_conn.h"
#include "client/service/core/j6/testing/fake_path.h"
#include "client/service/core/j6/testing/mux_fixture.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
using testing::Bytes;
using testing::Text;

// A stream whose server side is a script: the units it will deliver, in order. Records what was written.
class ScriptedStream final : public testing::StubConn<UnitConn> {
 public:
  explicit ScriptedStream(const std::vector<std::string>& units) {
    for (const auto& unit : units) units_.push_back(Bytes(unit));
  }

  asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    if (units_.empty()) co_return EndOfStream();
    auto& front = units_.front();
    const std::size_t n = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), n, buffer.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(n));
    if (front.empty()) units_.pop_front();
    co_return n;
  }
  asio::awaitable<common::Result<std::vector<std::byte>>> ReadUnit() override {
    if (units_.empty()) co_return EndOfStream();
    auto unit = std::move(units_.front());
    units_.pop_front();
    co_return unit;
  }
  asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override {
    writes.push_back(Text(buffer));
    co_return buffer.size();
  }
  common::Status Close() override {
    ++closes;
    return common::Status();
  }

  std::vector<std::string> writes;
  int closes = 0;

 private:
  std::deque<std::vector<std::byte>> units_;
};

// Runs one task to its end on this thread.
template <class T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*result);
}

const std::string kGreeting("\x05\x01\x00", 3);
const std::string kNoAuth("\x05\x00", 2);
const std::string kReplyOK("\x05\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);

std::string Reply(char code, char atyp) {
  return std::string("\x05", 1) + code + std::string(1, '\0') + atyp + std::string(6, '\0');
}

TEST(Socks5ConnectTest, ExchangesAndTheirFailures) {
  struct Case {
    const char* name;
    std::string network;
    std::string address;
    std::vector<std::string> server;
    std::string want_error;         // empty: success
    std::string want_request = {};  // when set: the request, byte for byte
  };
  const std::string v6_request = std::string("\x05\x01\x00\x03\x0b", 5) + "2001:db8::1" + "\x01\xbb";
  const std::vector<Case> cases = {
      {"CONNECT names an IPv6 literal as text",
       "tcp",
       "[2001:db8::1]:443",
       {kNoAuth, kReplyOK},
       "",
       v6_request},
      {"method 02 is accepted as it is", "tcp", "192.0.2.1:80", {"\x05\x02", kReplyOK}, ""},
      {"method FF is refused", "tcp", "192.0.2.1:80", {"\x05\xff"}, "socks5 handshake failed: bad method"},
      {"a selection of version 4",
       "tcp",
       "192.0.2.1:80",
       {std::string("\x04\x00", 2)},
       "socks5 handshake failed: bad version"},
      {"CONNECT refused", "tcp", "192.0.2.1:80", {kNoAuth, Reply(5, 1)}, "socks5 connect failed: 5"},
      {"UDP ASSOCIATE refused",
       "udp",
       "192.0.2.1:53",
       {kNoAuth, Reply(5, 1)},
       "socks5 udp associate failed: 5"},
      {"bound address type 2",
       "tcp",
       "192.0.2.1:80",
       {kNoAuth, Reply(0, 2)},
       "socks5 reply failed: bad address type"},
      {"bound address type 2 for UDP",
       "udp",
       "192.0.2.1:53",
       {kNoAuth, Reply(0, 2)},
       "socks5 udp associate reply failed: bad address type"},
      {"a reply cut short",
       "tcp",
       "192.0.2.1:80",
       {kNoAuth, kReplyOK.substr(0, 6)},
       "socks5 reply failed: unexpected EOF"},
      {"no reply at all", "tcp", "192.0.2.1:80", {kNoAuth}, "socks5 reply failed: EOF"},
      {"an address without port",
       "tcp",
       "192.0.2.1",
       {kNoAuth},
       "invalid address: address 192.0.2.1: missing port in address"},
      {"a host over 255 bytes",
       "tcp",
       std::string(256, 'a') + ":80",
       {kNoAuth},
       "socks5 request failed: host name of 256 bytes is too long for SOCKS5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<ScriptedStream>(c.server);
    auto conn = RunTask(socks5Connect(stream, c.network, c.address));
    if (c.want_error.empty()) {
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      EXPECT_EQ(stream->closes, 0);
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_EQ(conn.error().Message().substr(0, c.want_error.size()), c.want_error);
      EXPECT_EQ(stream->closes, 1);
    }
    // The greeting and the request leave in one write; nothing leaves for a target they cannot name.
    if (c.want_error.starts_with("invalid address") || c.want_error.starts_with("socks5 request failed")) {
      EXPECT_TRUE(stream->writes.empty());
      continue;
    }
    ASSERT_EQ(stream->writes.size(), 1u);
    EXPECT_EQ(stream->writes[0].substr(0, kGreeting.size()), kGreeting);
    if (!c.want_request.empty()) EXPECT_EQ(stream->writes[0].substr(kGreeting.size()), c.want_request);
  }
}

TEST(Socks5ConnectTest, TheNetworkTextChoosesTheCommand) {
  for (const auto& [network, command] : std::vector<std::pair<std::string, char>>{
           {"tcp", 1}, {"tcp6", 1}, {"udp", 3}, {"UDP", 3}, {"udp6", 3}}) {
    SCOPED_TRACE(network);
    auto stream = std::make_shared<ScriptedStream>(std::vector<std::string>{kNoAuth, kReplyOK});
    auto conn = RunTask(socks5Connect(stream, network, "192.0.2.1:53"));
    ASSERT_TRUE(conn.ok());
    ASSERT_EQ(stream->writes.size(), 1u);
    EXPECT_EQ(stream->writes[0][kGreeting.size() + 1], command);
    EXPECT_EQ(dynamic_cast<udpTunnelConn*>(conn->get()) != nullptr, command == 3);
  }
}

// The reply is read to its last byte and no further, whatever its address type.
TEST(Socks5ConnectTest, BytesBehindTheReplyStayForTheFlow) {
  const std::vector<std::string> replies = {
      kReplyOK, std::string("\x05\x00\x00\x03\x09localhost\x00\x35", 16),
      std::string("\x05\x00\x00\x04", 4) + std::string(16, '\x01') + std::string("\x01\xbb", 2)};
  for (const auto& reply : replies) {
    auto stream = std::make_shared<ScriptedStream>(std::vector<std::string>{kNoAuth, reply + "hello"});
    auto conn = RunTask(socks5Connect(stream, "tcp", "192.0.2.1:80"));
    ASSERT_TRUE(conn.ok());
    auto rest = RunTask([](std::shared_ptr<NetConn> c) -> asio::awaitable<std::string> {
      std::vector<std::byte> buffer(100);
      auto n = co_await c->Read(buffer);
      co_return n.ok() ? Text(std::span(buffer).first(*n)) : n.error().Message();
    }(*conn));
    EXPECT_EQ(rest, "hello");
  }
}

std::string Datagram(std::string header, std::string_view payload) {
  return header + std::string(payload);
}

TEST(UdpTunnelConnTest, ReadingTakesOneDatagramPerUnitAndSkipsItsHeader) {
  const std::string v4_header("\x00\x00\x00\x01\xc0\x00\x02\x01\x00\x35", 10);
  const std::string v6_header =
      std::string("\x00\x00\x00\x04", 4) + std::string(16, '\x02') + std::string("\x00\x35", 2);
  const std::string name_header("\x00\x00\x00\x03\x09localhost\x00\x35", 16);
  struct Case {
    const char* name;
    std::string unit;
    std::string want;  // the payload, or the error
  };
  const std::vector<Case> cases = {
      {"IPv4 source: 10 bytes", Datagram(v4_header, "four"), "four"},
      {"IPv6 source: 22 bytes", Datagram(v6_header, "six"), "six"},
      {"a 9-byte name: 16 bytes", Datagram(name_header, "name"), "name"},
      {"header only", v4_header, ""},
      {"longer than the buffer: the rest is dropped", Datagram(v4_header, std::string(20, 'x')),
       std::string(16, 'x')},
      {"fragment 1 with a reserved byte set", std::string("\x00\x01\x01\x01", 4) + v4_header.substr(4),
       "UDP fragmentation not supported"},
      {"a reserved byte set", std::string("\x00\x01\x00\x01", 4) + v4_header.substr(4),
       "invalid UDP packet: RSV must be 0"},
      {"address type 5", std::string("\x00\x00\x00\x05", 4) + "abcdef", "unsupported address type: 5"},
      {"a header cut short", v6_header.substr(0, 12), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto stream =
        std::make_shared<ScriptedStream>(std::vector<std::string>{c.unit, Datagram(v4_header, "next")});
    udpTunnelConn conn(stream, Socks5Target{3, "192.0.2.1", 53});
    auto read = [&conn]() -> asio::awaitable<std::string> {
      std::vector<std::byte> buffer(16);
      auto n = co_await conn.Read(buffer);
      co_return n.ok() ? Text(std::span(buffer).first(*n)) : n.error().Message();
    };
    EXPECT_EQ(RunTask(read()), c.want);
    EXPECT_EQ(RunTask(read()), "next");  // the framing holds
  }
}

TEST(UdpTunnelConnTest, WritingSendsHeaderAndPayloadAsOneUnit) {
  const std::string header =
      std::string("\x00\x00\x00\x03\x09", 5) + "192.0.2.1" + std::string("\x00\x35", 2);
  const std::size_t largest = kMaxUDPUnit - header.size();
  struct Case {
    std::size_t payload;
    bool sent;
  };
  for (const Case& c : {Case{4, true}, Case{0, true}, Case{largest, true}, Case{largest + 1, false}}) {
    SCOPED_TRACE(c.payload);
    auto stream = std::make_shared<ScriptedStream>(std::vector<std::string>{});
    udpTunnelConn conn(stream, Socks5Target{3, "192.0.2.1", 53});
    EXPECT_EQ(Text(buildUDPHeader(conn.targetAddr())), header);
    const std::string payload(c.payload, 'p');
    auto written = RunTask(conn.Write(Bytes(payload)));
    ASSERT_EQ(written.ok(), c.sent);
    if (!c.sent) {
      EXPECT_TRUE(stream->writes.empty());
      continue;
    }
    EXPECT_EQ(*written, c.payload);
    EXPECT_EQ(stream->writes, std::vector<std::string>{header + payload});
  }
}

TEST(Socks5CodecTest, HeadersForEachAddressType) {
  struct Case {
    Socks5Target addr;
    std::string header;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{1, "192.0.2.1", 443}, std::string("\x00\x00\x00\x01\xc0\x00\x02\x01\x01\xbb", 10), "192.0.2.1:443"},
      {{4, "2001:db8::1", 53},
       std::string("\x00\x00\x00\x04\x20\x01\x0d\xb8", 8) + std::string(11, '\0') +
           std::string("\x01\x00\x35", 3),
       "[2001:db8::1]:53"},
      {{1, "not an ip", 80}, std::string("\x00\x00\x00\x01\x00\x50", 6), "not an ip:80"},
      {{7, "x", 80}, std::string("\x00\x00\x00\x07\x00\x50", 6), "x:80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Text(buildUDPHeader(c.addr)), c.header) << c.text;
    EXPECT_EQ(ToGoString(c.addr), c.text);
  }
}

}  // namespace
}  // namespace zelto::j6
