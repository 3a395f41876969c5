// WebSocket frames as a client sends and receives them: the header codec, masking and the checks on what
// a server may send. Pure functions over bytes; the connection that uses them is ws_adapter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::j6 {

enum class WSOpcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

inline bool IsControl(WSOpcode opcode) {
  return (static_cast<std::uint8_t>(opcode) & 0x8) != 0;
}

using WSMaskKey = std::array<std::byte, 4>;

struct WSFrameHeader {
  bool fin = true;
  bool rsv1 = false;  // the first frame of a compressed message
  WSOpcode opcode = WSOpcode::kBinary;
  std::uint64_t payload_size = 0;
  std::size_t header_size = 0;  // bytes before the payload
};

// The header of a frame from the server at the front of `bytes`; nullopt while it is incomplete. Fails on
// what a server must not send: a masked frame, a reserved bit other than RSV1, an unknown opcode, a
// fragmented or longer than 125 bytes control frame, a length with its top bit set.
common::Result<std::optional<WSFrameHeader>> ParseServerFrameHeader(std::span<const std::byte> bytes);

// The largest header a client frame carries: 2 bytes, a 64-bit length, the mask key.
constexpr std::size_t kMaxClientFrameHeader = 14;

// Appends one masked client frame carrying `payload`.
void AppendClientFrame(std::vector<std::byte>& out, const WSFrameHeader& header, const WSMaskKey& key,
                       std::span<const std::byte> payload);

}  // namespace zelto::j6
