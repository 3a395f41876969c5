/*
 * Encodes and decodes WebSocket frame headers for the client end: server headers are read from the
 * front of a receive buffer, and masked client frames are appended to a send buffer.
 * ParseServerFrameHeader returns no header until all the length bytes are present, so a caller
 * reads more and parses again; protocol violations are errors. AppendClientFrame appends instead
 * of replacing, so several frames of one message can build up in one buffer for a single write.
 * Both are free functions without shared state.
 */
#include "client/service/core/j6/websocket/ws_frame.h"

#include <cstring>

#include "client/service/common/format.h"

namespace zelto::j6 {
namespace {

// kFin and kMasked share the value 0x80 but test different bytes: FIN the first byte, the mask bit
// the second.
constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kRsv1 = 0x40;
// RSV2 (0x20) and RSV3 (0x10) together. RSV1 stays allowed because it marks a compressed message.
constexpr std::uint8_t kRsv23 = 0x30;
constexpr std::uint8_t kMasked = 0x80;
constexpr std::size_t kMaxControlPayload = 125;

bool KnownOpcode(std::uint8_t code) {
  // 0x0 to 0x2 are the data opcodes and 0x8 to 0xa the control ones. 0x3 to 0x7 and 0xb to 0xf are
  // reserved.
  return code <= 0x2 || (code >= 0x8 && code <= 0xa);
}

// Reads up to eight bytes most significant first, e.g. {0x01, 0x00} gives 256.
std::uint64_t BigEndian(std::span<const std::byte> bytes) {
  std::uint64_t value = 0;
  for (const std::byte b : bytes) value = (value << 8) | std::to_integer<std::uint64_t>(b);
  return value;
}

void AppendBigEndian(std::vector<std::byte>& out, std::uint64_t value, int bytes) {
  // Writes the low `bytes` bytes most significant first; std::byte keeps the low 8 bits of each
  // shift. For example, 300 with 2 bytes gives 0x01 0x2c.
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(std::byte(value >> shift));
}

// Copies `from` into `to` XORed with the key, eight bytes at a time where it can.
void CopyMasked(std::byte* to, const std::byte* from, std::size_t size, const WSMaskKey& key) {
  std::uint64_t wide;
  std::byte pattern[8];
  // Repeating the 4-byte key twice lets one 64-bit XOR mask eight bytes. Byte order does not
  // matter because memcpy loads and stores the word in the same order.
  for (int i = 0; i < 8; ++i) pattern[i] = key[i % 4];
  std::memcpy(&wide, pattern, sizeof wide);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, from + i, sizeof word);
    word ^= wide;
    std::memcpy(to + i, &word, sizeof word);
  }
  // `i` leaves the loop as a multiple of 8, so key[i % 4] continues the key in phase.
  for (; i < size; ++i) to[i] = from[i] ^ key[i % 4];
}

}  // namespace

common::Result<std::optional<WSFrameHeader>> ParseServerFrameHeader(std::span<const std::byte> bytes) {
  // Fewer than two bytes means the header is incomplete, not an error.
  if (bytes.size() < 2) return std::optional<WSFrameHeader>{};
  const auto first = std::to_integer<std::uint8_t>(bytes[0]);
  const auto second = std::to_integer<std::uint8_t>(bytes[1]);
  // These checks need only the first two bytes, so a bad frame fails before its extended length
  // has arrived.
  if ((first & kRsv23) != 0) return common::Error("websocket: RSV2 or RSV3 set");
  if (!KnownOpcode(first & 0x0f)) return common::Errorf("websocket: unknown opcode %d", first & 0x0f);
  if ((second & kMasked) != 0) return common::Error("websocket: masked frame from the server");

  WSFrameHeader header;
  header.fin = (first & kFin) != 0;
  header.rsv1 = (first & kRsv1) != 0;
  header.opcode = static_cast<WSOpcode>(first & 0x0f);
  const std::uint8_t short_size = second & 0x7f;
  // A length of 126 is followed by a 16-bit length and 127 by a 64-bit one; otherwise the 7 bits
  // are the length.
  const std::size_t extended = short_size == 126 ? 2 : short_size == 127 ? 8 : 0;
  if (bytes.size() < 2 + extended) return std::optional<WSFrameHeader>{};
  header.header_size = 2 + extended;
  header.payload_size = extended == 0 ? short_size : BigEndian(bytes.subspan(2, extended));
  if (header.payload_size >> 63 != 0) return common::Error("websocket: frame length with its top bit set");
  // Control checks wait until the length is known because the 125-byte limit needs it.
  if (IsControl(header.opcode)) {
    if (!header.fin) return common::Error("websocket: fragmented control frame");
    if (header.payload_size > kMaxControlPayload)
      return common::Error("websocket: control frame length > 125");
    if (header.rsv1) return common::Error("websocket: RSV1 set on a control frame");
  }
  return std::optional<WSFrameHeader>{header};
}

void AppendClientFrame(std::vector<std::byte>& out, const WSFrameHeader& header, const WSMaskKey& key,
                       std::span<const std::byte> payload) {
  std::uint8_t first = static_cast<std::uint8_t>(header.opcode);
  if (header.fin) first |= kFin;
  if (header.rsv1) first |= kRsv1;
  out.push_back(std::byte(first));
  const std::size_t size = payload.size();
  // Takes the shortest form: under 126 fits in the second byte, up to 0xffff takes 16 bits, and
  // anything longer takes 64.
  if (size < 126) {
    out.push_back(std::byte(kMasked | size));
  } else if (size <= 0xffff) {
    out.push_back(std::byte(kMasked | 126));
    AppendBigEndian(out, size, 2);
  } else {
    out.push_back(std::byte(kMasked | 127));
    AppendBigEndian(out, size, 8);
  }
  out.insert(out.end(), key.begin(), key.end());
  // The offset is taken before the resize, and the pointer after it, because the resize may
  // reallocate `out`.
  const std::size_t at = out.size();
  out.resize(at + size);
  CopyMasked(out.data() + at, payload.data(), size, key);
}

}  // namespace zelto::j6
