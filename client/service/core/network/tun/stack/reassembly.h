// Reassembly of fragmented IPv4 and IPv6 datagrams into whole packets of up to 65,535 bytes, on the
// stack thread only. lwIP's own reassembly stops at 10 fragments; this one keeps at most a fixed number
// of datagrams in progress (the oldest gives way) and forgets any after a time-out. Overlapping fragments
// discard their datagram.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "client/service/core/network/tun/stack/ip_packet.h"

namespace zelto::tun {

class Reassembler {
 public:
  struct Limits {
    std::size_t max_datagrams = 64;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(30);
  };
  static constexpr std::size_t kMaxPacketLen = 65535;

  Reassembler() = default;
  explicit Reassembler(Limits limits) : limits_(limits) {}

  // Takes one fragment (`bytes` holds the packet `fragment` was parsed from) and answers the whole packet
  // once its last missing part arrived: the header of the first fragment without fragment fields, the
  // lengths and the IPv4 header checksum rewritten.
  std::optional<std::vector<std::byte>> Add(const IpPacket& fragment, std::span<const std::byte> bytes,
                                            std::chrono::steady_clock::time_point now);

  std::size_t InProgress() const { return datagrams_.size(); }

 private:
  struct Datagram {
    int version = 0;
    std::array<std::uint8_t, 16> source{}, destination{};
    std::uint32_t id = 0;
    std::uint8_t protocol = 0;
    std::chrono::steady_clock::time_point started;
    std::vector<std::byte> header;  // from the first fragment, once it came
    std::size_t next_header_at = 0;
    std::vector<std::byte> data;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // [begin, end) received
    std::optional<std::size_t> total;                         // data length, once the last came
  };
  bool Matches(const Datagram& d, const IpPacket& p) const;
  static std::optional<std::vector<std::byte>> Assemble(Datagram& d);

  Limits limits_;
  std::list<Datagram> datagrams_;  // oldest first
};

}  // namespace zelto::tun
