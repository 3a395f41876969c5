// Frames of the stream multiplexer, protocol version 1 (the wire format of xtaci/smux):
//
//   offset  size  field
//   0       1     version, 1
//   1       1     command: 0 SYN, 1 FIN, 2 PSH, 3 NOP, 4 UPD
//   2       2     payload length, unsigned little-endian
//   4       4     stream id, unsigned little-endian (0 for NOP)
//   8       len   payload (PSH data; UPD carries 8 bytes: consumed u32 LE, window u32 LE)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zelto::j6 {

inline constexpr std::uint8_t kMuxVersion = 1;
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::size_t kUpdPayloadSize = 8;

enum class MuxCmd : std::uint8_t { kSYN = 0, kFIN = 1, kPSH = 2, kNOP = 3, kUPD = 4 };

struct FrameHeader {
  std::uint8_t version = kMuxVersion;
  std::uint8_t cmd = 0;
  std::uint16_t length = 0;
  std::uint32_t sid = 0;
  bool operator==(const FrameHeader&) const = default;
};

FrameHeader DecodeFrameHeader(std::span<const std::byte, kFrameHeaderSize> bytes);
void EncodeFrameHeader(const FrameHeader& header, std::span<std::byte, kFrameHeaderSize> out);

// Header and payload in one buffer, as one write to the transport sends it; the payload must fit the
// 16-bit length.
std::vector<std::byte> EncodeFrame(MuxCmd cmd, std::uint32_t sid, std::span<const std::byte> payload = {});

}  // namespace zelto::j6
