/*
 * Encodes and decodes the fixed 8-byte multiplexer frame header, whose 16- and 32-bit fields are
 * little-endian, and builds a whole frame of header plus payload in one buffer. The helpers work
 * byte by byte, so the result does not depend on the host's byte order.
 */
#include "client/service/core/j6/mux/mux_frame.h"

#include <algorithm>
#include <stdexcept>

namespace zelto::j6 {

namespace {

std::uint32_t LoadLE(std::span<const std::byte> bytes) {
  std::uint32_t value = 0;
  // Walks from the last byte down to the first, so the bytes {0x34, 0x12} load as 0x1234.
  for (std::size_t i = bytes.size(); i-- > 0;)
    value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
  return value;
}

void StoreLE(std::uint32_t value, std::span<std::byte> out) {
  for (auto& b : out) {
    // The low byte is written first; with a 2-byte span only the low 16 bits of value are stored.
    b = static_cast<std::byte>(value & 0xff);
    value >>= 8;
  }
}

}  // namespace

FrameHeader DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize> bytes) {
  FrameHeader header;
  header.version = std::to_integer<std::uint8_t>(bytes[0]);
  header.cmd = std::to_integer<std::uint8_t>(bytes[1]);
  // Version and command are returned as they arrive; nothing here checks them.
  header.length = static_cast<std::uint16_t>(LoadLE(bytes.subspan(2, 2)));
  header.sid = LoadLE(bytes.subspan(4, 4));
  return header;
}

void EncodeFrameHeader(const FrameHeader& header, std::span<std::byte, kFrameHeaderSize> out) {
  out[0] = static_cast<std::byte>(header.version);
  out[1] = static_cast<std::byte>(header.cmd);
  StoreLE(header.length, out.subspan(2, 2));
  StoreLE(header.sid, out.subspan(4, 4));
}

std::vector<std::byte> EncodeFrame(MuxCmd cmd, std::uint32_t sid, std::span<const std::byte> payload) {
  // This check runs before the allocation because the length field is 16 bits, and a larger size
  // would wrap in the cast below.
  if (payload.size() > 0xffff) throw std::length_error("frame payload over 65535 bytes");
  std::vector<std::byte> frame(kFrameHeaderSize + payload.size());
  const FrameHeader header{kMuxVersion, static_cast<std::uint8_t>(cmd),
                           static_cast<std::uint16_t>(payload.size()), sid};
  // The header fills the first 8 bytes and the payload is copied right after it; an empty payload
  // yields just the header.
  EncodeFrameHeader(header, std::span<std::byte, kFrameHeaderSize>(frame.data(), kFrameHeaderSize));
  std::copy(payload.begin(), payload.end(), frame.begin() + kFrameHeaderSize);
  return frame;
}

}  // namespace zelto::j6
