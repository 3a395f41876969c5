// The WebSocket codec of the path: frame headers both ways, per-message compression, the upgrade checks.
#include <gtest/gtest.h>

#include <random>

#include "client/service/core/j6/websocket/ws_deflate.h"
#include "client/service/core/j6/websocket/ws_frame.h"
#include "client/service/core/j6/websocket/ws_handshake.h"

namespace zelto::j6 {
namespace {

namespace http = boost::beast::http;

// Turns integer literals into bytes, keeping only the low 8 bits of each.
std::vector<std::byte> Bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(std::byte(v));
  return out;
}

// Seeding mt19937 makes each payload the same on every run, so a failing case reproduces.
std::vector<std::byte> Random(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::byte> out(size);
  for (auto& b : out) b = std::byte(random() & 0xff);
  return out;
}

TEST(WSFrameTest, ServerFrameHeaders) {
  struct Case {
    const char* name;
    std::vector<std::byte> bytes;
    std::optional<std::uint64_t> payload_size;  // nullopt: incomplete
    std::size_t header_size = 0;
  };
  // The two length cuts stop short of their extended lengths: 126 needs two more bytes but gets
  // one, and 127 needs eight but gets six. In "64-bit" the bytes 0,0,0,0,0,1,0,0 read big-endian
  // give 0x10000 = 65536, with a 10-byte header.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"one byte", Bytes({0x82}), std::nullopt},
      {"16-bit length cut", Bytes({0x82, 126, 0x01}), std::nullopt},
      {"64-bit length cut", Bytes({0x82, 127, 0, 0, 0, 0, 0, 1}), std::nullopt},
      {"short", Bytes({0x82, 125}), 125, 2},
      {"16-bit", Bytes({0x02, 126, 0xff, 0xff}), 65535, 4},
      {"64-bit", Bytes({0x80, 127, 0, 0, 0, 0, 0, 1, 0, 0}), 65536, 10},
      {"ping", Bytes({0x89, 0}), 0, 2},
  };
  // None of these cases is invalid, so the outer result always succeeds. Only whether the inner
  // optional holds a header tells a complete header from an incomplete one.
  for (const auto& c : cases) {
    const auto parsed = ParseServerFrameHeader(c.bytes);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().Message();
    ASSERT_EQ(parsed->has_value(), c.payload_size.has_value()) << c.name;
    if (!c.payload_size) continue;
    EXPECT_EQ((*parsed)->payload_size, *c.payload_size) << c.name;
    EXPECT_EQ((*parsed)->header_size, c.header_size) << c.name;
  }
  // 0x42 is RSV1 (0x40) plus binary (0x02) with FIN clear.
  const auto header = **ParseServerFrameHeader(Bytes({0x42, 3}));
  EXPECT_FALSE(header.fin);
  EXPECT_TRUE(header.rsv1);
  EXPECT_EQ(header.opcode, WSOpcode::kBinary);
}

TEST(WSFrameTest, WhatAServerMustNotSendIsRefused) {
  // 0xa2 and 0x92 set RSV2 (0x20) and RSV3 (0x10). 0x8b is control opcode 0xb. 0x09 is a ping
  // without FIN. 0x89 with a 16-bit length of 126 exceeds the 125-byte control limit. 0xc8 puts
  // RSV1 on a close frame.
  const std::pair<const char*, std::vector<std::byte>> cases[] = {
      {"masked", Bytes({0x82, 0x81, 1, 2, 3, 4, 0})},
      {"RSV2", Bytes({0xa2, 0})},
      {"RSV3", Bytes({0x92, 0})},
      {"reserved opcode", Bytes({0x83, 0})},
      {"reserved control opcode", Bytes({0x8b, 0})},
      {"fragmented ping", Bytes({0x09, 0})},
      {"long ping", Bytes({0x89, 126, 0, 126})},
      {"compressed close", Bytes({0xc8, 0})},
      {"length top bit", Bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(ParseServerFrameHeader(bytes)) << name;
}

TEST(WSFrameTest, ClientFramesAreMaskedWithTheShortestLength) {
  const WSMaskKey key = {std::byte{0x11}, std::byte{0x22}, std::byte{0x33}, std::byte{0x44}};
  // The sizes sit on both sides of each length form: 125 is the last 7-bit length, 126 and 65535
  // bound the 16-bit form, and 65536 is the first 64-bit length. 0x80 in the second byte is the
  // mask bit.
  const std::pair<std::size_t, std::vector<std::byte>> cases[] = {
      {0, Bytes({0x82, 0x80})},
      {125, Bytes({0x82, 0x80 | 125})},
      {126, Bytes({0x82, 0x80 | 126, 0, 126})},
      {65535, Bytes({0x82, 0x80 | 126, 0xff, 0xff})},
      {65536, Bytes({0x82, 0x80 | 127, 0, 0, 0, 0, 0, 1, 0, 0})},
  };
  for (const auto& [size, head] : cases) {
    const auto payload = Random(size, static_cast<unsigned>(size));
    std::vector<std::byte> frame;
    AppendClientFrame(frame, WSFrameHeader{}, key, payload);
    // A frame is the header, the 4-byte key, then the payload at its own size, since masking does
    // not change the length.
    ASSERT_EQ(frame.size(), head.size() + 4 + size);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), frame.begin())) << size;
    EXPECT_TRUE(std::equal(key.begin(), key.end(), frame.begin() + static_cast<long>(head.size())));
    for (std::size_t i = 0; i < size; ++i) {
      // XORing each sent byte with key[i % 4] must give back the payload. The large sizes run
      // through the eight-byte masking loop as well as its byte tail.
      ASSERT_EQ(frame[head.size() + 4 + i] ^ key[i % 4], payload[i]) << size << " at " << i;
    }
  }
  std::vector<std::byte> continuation;
  AppendClientFrame(continuation, {.fin = false, .rsv1 = true, .opcode = WSOpcode::kContinuation}, key, {});
  // FIN clear, RSV1 set and opcode 0 leave only the 0x40 bit in the first byte.
  EXPECT_EQ(continuation.at(0), std::byte{0x40});
}

TEST(WSDeflateTest, MessagesSurviveCompressionAlone) {
  std::vector<std::byte> repetitive(32768);
  for (std::size_t i = 0; i < repetitive.size(); ++i) repetitive[i] = std::byte("abc"[i % 3]);
  const std::pair<const char*, std::vector<std::byte>> cases[] = {
      {"empty", {}},
      {"one byte", Bytes({7})},
      {"incompressible", Random(32768, 1)},  // stored blocks: the output ends byte-aligned
      {"incompressible beyond one stored block", Random(100000, 2)},
      {"repetitive", repetitive},
      // The inflater's scratch buffer again, after large messages left in theirs.
      {"one byte after large ones", Bytes({9})},
      {"a few KiB", Random(5000, 3)},
  };
  // One deflater and one inflater serve every case, so each message must round-trip whatever the
  // messages before it were.
  MessageDeflater deflater;
  MessageInflater inflater;
  for (const auto& [name, message] : cases) {
    std::vector<std::byte> payload;
    ASSERT_TRUE(deflater.Compress(message, payload)) << name;
    // The 1 MiB limit lies above every message here, 100000 bytes at most.
    const auto inflated = inflater.Inflate(payload, 1 << 20);
    ASSERT_TRUE(inflated) << name << ": " << inflated.error().Message();
    EXPECT_EQ(*inflated, message) << name;
  }
}

TEST(WSDeflateTest, InflatingStopsAtTheLimitAndOnCorruptData) {
  MessageDeflater deflater;
  MessageInflater inflater;
  std::vector<std::byte> payload;
  // A mebibyte of zeros compresses to under 10000 bytes, so a small payload is enough to cross the
  // limit.
  ASSERT_TRUE(deflater.Compress(std::vector<std::byte>(1 << 20), payload));
  EXPECT_LT(payload.size(), 10000u);
  EXPECT_FALSE(inflater.Inflate(payload, 65536));
  // The same payload inflates to exactly 1 << 20 bytes, which the limit admits. This also shows
  // the inflater works again after a failed message.
  EXPECT_TRUE(inflater.Inflate(payload, 1 << 20));
  EXPECT_FALSE(inflater.Inflate(Bytes({0xff, 0xff, 0xff, 0xff}), 65536));  // reserved block type
}

// Bytes sent untried until the gate tries again.
std::size_t Paused(CompressionGate& gate, std::size_t message_size) {
  // Counts bytes passed to ShouldTry until it answers true. For 16384-byte messages and a 64 KiB
  // pause the left count goes 49152, 32768, 16384, 0, so four messages (65536 bytes) are skipped
  // and the fifth is tried. The 10000-call cap lies well above the longest pause.
  std::size_t skipped = 0;
  for (int i = 0; i < 10000 && !gate.ShouldTry(message_size); ++i) skipped += message_size;
  return skipped;
}

TEST(CompressionGateTest, IncompressibleMessagesPauseTriesForLongerEachTimeUntilOneShrinks) {
  CompressionGate gate;
  constexpr std::size_t kSize = 16384;
  ASSERT_TRUE(gate.ShouldTry(kSize));
  // 8192 + 16384 / 32 = 8704 < 16384, so the saving counts and the pause stays 0. With 16284,
  // 16284 + 512 = 16796 is not below 16384, so the pause starts at 64 KiB.
  EXPECT_TRUE(gate.Keep(kSize, kSize / 2));
  EXPECT_TRUE(gate.ShouldTry(kSize));           // a message that shrank pauses nothing
  EXPECT_FALSE(gate.Keep(kSize, kSize - 100));  // too small a saving to be worth inflating
  EXPECT_EQ(Paused(gate, kSize), 64u * 1024);
  EXPECT_FALSE(gate.Keep(kSize, kSize + 5));
  EXPECT_EQ(Paused(gate, kSize), 128u * 1024);
  // Pauses double from 128 KiB: 256 KiB, 512 KiB, 1, 2, 4, 8 MiB, after which they stay clamped at
  // 8 MiB.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(gate.Keep(kSize, kSize + 5));
    (void)Paused(gate, kSize);
  }
  EXPECT_FALSE(gate.Keep(kSize, kSize + 5));
  EXPECT_EQ(Paused(gate, kSize), 8u * 1024 * 1024);  // the longest pause
  // A message that shrank resets the pause length to 0, so the next failure starts again from 64
  // KiB.
  EXPECT_TRUE(gate.Keep(kSize, 100));
  EXPECT_TRUE(gate.ShouldTry(kSize));
  EXPECT_FALSE(gate.Keep(kSize, kSize));
  EXPECT_EQ(Paused(gate, kSize), 64u * 1024);  // back to the shortest
}

http::response_header<> Answer(http::status status,
                               std::initializer_list<std::pair<http::field, const char*>> fields) {
  http::response_header<> answer;
  answer.result(status);
  for (const auto& [name, value] : fields) answer.set(name, value);
  return answer;
}

TEST(WSHandshakeTest, AnswersAreCheckedAgainstTheKeyAndTheOffer) {
  const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
  EXPECT_EQ(WebSocketAccept(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const auto accept = WebSocketAccept(key);
  // Both no-context-takeover parameters, which the path needs because it compresses every message
  // on its own.
  const char* none_both = "permessage-deflate; server_no_context_takeover; client_no_context_takeover";
  struct Case {
    const char* name;
    http::response_header<> answer;
    UpgradeAnswer want;
    bool compressed;
  };
  using F = http::field;
  const auto ok = http::status::switching_protocols;
  const Case cases[] = {
      {"compressed",
       Answer(ok, {{F::upgrade, "websocket"},
                   {F::connection, "Upgrade"},
                   {F::sec_websocket_accept, accept.c_str()},
                   {F::sec_websocket_extensions, none_both}}),
       UpgradeAnswer::kAccepted, true},
      {"no extension, connection list",
       Answer(ok, {{F::upgrade, "WebSocket"},
                   {F::connection, "keep-alive, upgrade"},
                   {F::sec_websocket_accept, accept.c_str()}}),
       UpgradeAnswer::kAccepted, false},
      {"deflate with context takeover",
       Answer(ok, {{F::upgrade, "websocket"},
                   {F::connection, "Upgrade"},
                   {F::sec_websocket_accept, accept.c_str()},
                   {F::sec_websocket_extensions, "permessage-deflate; server_no_context_takeover"}}),
       UpgradeAnswer::kBadDeflate, false},
      {"wrong accept",
       Answer(ok, {{F::upgrade, "websocket"}, {F::connection, "Upgrade"}, {F::sec_websocket_accept, "x"}}),
       UpgradeAnswer::kRejected, false},
      {"no upgrade header",
       Answer(ok, {{F::connection, "Upgrade"}, {F::sec_websocket_accept, accept.c_str()}}),
       UpgradeAnswer::kRejected, false},
      {"refused", Answer(http::status::unauthorized, {}), UpgradeAnswer::kRejected, false},
  };
  for (const auto& c : cases) {
    const auto check = CheckUpgradeAnswer(c.answer, key);
    EXPECT_EQ(check.answer, c.want) << c.name;
    EXPECT_EQ(check.compressed, c.compressed) << c.name;
  }
  const auto first = NewWebSocketKey();
  ASSERT_TRUE(first);
  // 24 characters is the base64 length of 16 bytes. Two keys in a row must differ.
  EXPECT_EQ(first->size(), 24u);
  EXPECT_NE(*first, *NewWebSocketKey());
}

}  // namespace
}  // namespace zelto::j6
