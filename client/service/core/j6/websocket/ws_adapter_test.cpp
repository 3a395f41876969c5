// The WebSocket path against a scripted server on loopback: what a server may send between and inside
// messages, and what the path answers.
#include "client/service/core/j6/websocket/ws_adapter.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "client/service/core/j6/run_on.h"
#include "client/service/core/j6/testing/interop_support.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Builds an unmasked server frame whose second byte is the payload length as it stands, so it only
// suits payloads of at most 125 bytes. The first byte carries FIN, RSV1 and opcode, e.g. 0x82 for
// a final binary frame or 0x01 for the first fragment of a text message.
std::vector<std::byte> Frame(int first_byte, std::string_view payload) {
  std::vector<std::byte> out = {std::byte(first_byte), std::byte(payload.size())};
  for (char c : payload) out.push_back(std::byte(c));
  return out;
}

// Concatenates frames so that several reach the client in one write, and so arrive back to back in
// its buffer.
std::vector<std::byte> Join(std::initializer_list<std::vector<std::byte>> parts) {
  std::vector<std::byte> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::string Text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One accepted connection whose client end is a path; the test speaks for the server with blocking calls.
class WSAdapterTest : public ::testing::Test {
 protected:
  // A path that already holds `early`, as if the server had sent it right behind its answer.
  std::shared_ptr<WSAdapter> Connect(std::vector<std::byte> early = {}) {
    // Port 0 takes a free port on loopback. The server end uses `server_io_` only for blocking
    // calls and never runs it.
    tcp::acceptor acceptor(server_io_, {asio::ip::make_address("127.0.0.1"), 0});
    // The client socket gets a strand of the pool because newWSAdapter needs a strand executor and
    // must be called on that strand.
    const auto strand = asio::make_strand(pool_.io());
    tcp::socket client(strand);
    // The blocking connect completes against the listen backlog, so the accept below finds the
    // connection waiting.
    client.connect(acceptor.local_endpoint());
    server_ = std::make_unique<tcp::socket>(acceptor.accept());
    auto make = [](tcp::socket socket,
                   std::vector<std::byte> bytes) -> asio::awaitable<std::shared_ptr<WSAdapter>> {
      UpgradedConnection<PlainStream> conn{PlainStream(std::move(socket)), std::move(bytes), false};
      co_return newWSAdapter(std::move(conn), SteadyClock(), {});
    };
    // RunOn starts the coroutine on the strand, and `pool_.Run` blocks until it yields the path.
    return pool_.Run(RunOn(strand, make(std::move(client), std::move(early))));
  }

  void Send(const std::vector<std::byte>& bytes) { asio::write(*server_, asio::buffer(bytes)); }

  // The next frame from the client that is not one of its own pings, unmasked.
  std::pair<int, std::vector<std::byte>> NextClientFrame() {
    // The path pings at once and then on its interval, so any frame read here may be one of its
    // pings; those are skipped.
    for (;;) {
      std::array<std::byte, 2> head;
      asio::read(*server_, asio::buffer(head));
      const int opcode = std::to_integer<int>(head[0]) & 0x0f;
      EXPECT_NE(std::to_integer<int>(head[1]) & 0x80, 0) << "client frames are masked";
      // Only the 7-bit length form is decoded, which is enough because the client answers in this
      // file carry a few bytes at most.
      std::size_t size = std::to_integer<std::size_t>(head[1]) & 0x7f;
      EXPECT_LT(size, 126u);
      std::array<std::byte, 4> key;
      asio::read(*server_, asio::buffer(key));
      std::vector<std::byte> payload(size);
      asio::read(*server_, asio::buffer(payload));
      for (std::size_t i = 0; i < size; ++i) payload[i] ^= key[i % 4];
      if (opcode != 0x9) return {opcode, payload};
    }
  }

  testing::IoPool pool_;
  asio::io_context server_io_;
  std::unique_ptr<tcp::socket> server_;
};

// Tests the early bytes, a fragmented text message with a ping between its fragments, and the pong
// that echoes the ping.
TEST_F(WSAdapterTest, EarlyBytesFragmentsAndPingsBetweenThem) {
  auto path = Connect(Frame(0x82, "hi"));
  auto first = pool_.Run(path->ReadMessage());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(Text(*first), "hi");

  // 0x01 opens a text message without FIN, 0x89 is a final ping, and 0x80 is the final
  // continuation. The read yields "ab" + "cd" and answers the ping on the side.
  Send(Join({Frame(0x01, "ab"), Frame(0x89, "p1"), Frame(0x80, "cd")}));
  auto second = pool_.Run(path->ReadMessage());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(Text(*second), "abcd");
  const auto [opcode, payload] = NextClientFrame();
  EXPECT_EQ(opcode, 0xa);
  EXPECT_EQ(Text(payload), "p1");
  (void)path->Close();
}

TEST_F(WSAdapterTest, ACloseFrameEndsTheReadAndIsAnswered) {
  auto path = Connect();
  // 0x88 is a final close frame. Its payload starts with the code bytes 0x03 0xe9, i.e. 3 * 256 +
  // 233 = 1001, followed by a reason.
  Send(Join({Frame(0x88, "\x03\xe9going")}));
  const auto read = pool_.Run(path->ReadMessage());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().Message(), "websocket: close 1001");
  // The close answer echoes only the two code bytes, not the reason.
  const auto [opcode, payload] = NextClientFrame();
  EXPECT_EQ(opcode, 0x8);
  EXPECT_EQ(Text(payload), "\x03\xe9");
  (void)path->Close();
}

TEST_F(WSAdapterTest, ProtocolViolationsFailTheRead) {
  // 0xc2 is FIN + RSV1 + binary, which the path must refuse because Connect agreed no compression.
  // 0x83 uses opcode 3.
  const std::pair<const char*, std::vector<std::byte>> cases[] = {
      {"continuation without a message", Frame(0x80, "x")},
      {"new message inside a fragmented one", Join({Frame(0x02, "a"), Frame(0x82, "b")})},
      {"compressed without agreement", Frame(0xc2, "x")},
      {"reserved opcode", Frame(0x83, "")},
  };
  for (const auto& [name, bytes] : cases) {
    // Each case gets a connection of its own.
    auto path = Connect();
    Send(bytes);
    const auto read = pool_.Run(path->ReadMessage());
    EXPECT_FALSE(read) << name;
    (void)path->Close();
  }
}

}  // namespace
}  // namespace zelto::j6
