// Our Internet checksum stands in for lwIP's: the stock build computes it 16 bits at a time, and it runs
// over every byte the stack receives and sends. lwIP calls lwip_standard_chksum through its library's
// symbol table, so this definition in our program replaces it there too.
#include "client/service/core/network/tun/stack/lwip_checksum.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "client/service/core/network/tun/stack/ip_packet.h"
#include "client/service/core/network/tun/stack/lwip.h"

static_assert(std::endian::native == std::endian::little, "the sum below is of little-endian words");

namespace zelto::tun {

std::uint16_t NativeChecksum(const void* data, std::size_t len) {
  const auto* b = static_cast<const unsigned char*>(data);
  // 32-bit halves summed into 64 bits: a ones'-complement sum in wider words folds to the same result.
  std::uint64_t acc = 0;
  for (; len >= 32; b += 32, len -= 32) {
    std::uint64_t w[4];
    std::memcpy(w, b, sizeof w);
    acc += (w[0] & 0xffffffff) + (w[0] >> 32) + (w[1] & 0xffffffff) + (w[1] >> 32) + (w[2] & 0xffffffff) +
           (w[2] >> 32) + (w[3] & 0xffffffff) + (w[3] >> 32);
  }
  for (; len >= 4; b += 4, len -= 4) {
    std::uint32_t w;
    std::memcpy(&w, b, sizeof w);
    acc += w;
  }
  if (len >= 2) {
    std::uint16_t w;
    std::memcpy(&w, b, sizeof w);
    acc += w;
    b += 2;
    len -= 2;
  }
  if (len > 0) acc += *b;
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

namespace {

// The segment lwIP is taking in as it is, and the sum that passes its check; core lock.
struct Trusted {
  const void* data = nullptr;
  std::size_t len = 0;
  std::uint16_t sum = 0;
} trusted;

int skipping = 0;  // live SkippedDataSums; core lock

}  // namespace

TrustedSegment::TrustedSegment(const IpPacket& packet, std::span<const std::byte> segment) {
  // The pseudo-header as RFC 793 and RFC 8200 sum it: addresses, protocol, segment length.
  const std::size_t addr_len = packet.version == 4 ? 4 : 16;
  std::array<std::uint8_t, 40> pseudo{};
  std::memcpy(pseudo.data(), packet.source.data(), addr_len);
  std::memcpy(pseudo.data() + addr_len, packet.destination.data(), addr_len);
  const std::size_t at = 2 * addr_len;
  pseudo[at + 1] = packet.protocol;
  pseudo[at + 2] = static_cast<std::uint8_t>(segment.size() >> 8);
  pseudo[at + 3] = static_cast<std::uint8_t>(segment.size() & 0xff);
  // lwIP adds the segment's sum to the pseudo-header's and wants all ones.
  const std::uint16_t pseudo_sum = NativeChecksum(pseudo.data(), at + 4);
  trusted = {segment.data(), segment.size(), static_cast<std::uint16_t>(0xffff - pseudo_sum)};
}

TrustedSegment::~TrustedSegment() {
  trusted = {};
}

SkippedDataSum::SkippedDataSum() {
  ++skipping;
}

SkippedDataSum::~SkippedDataSum() {
  --skipping;
}

}  // namespace zelto::tun

// lwIP's contract: the folded, not inverted, sum of `dataptr` as the host loads it.
extern "C" u16_t lwip_standard_chksum(const void* dataptr, int len) {
  const auto size = len > 0 ? static_cast<std::size_t>(len) : 0;
  const auto& trusted = zelto::tun::trusted;
  if (dataptr == trusted.data && size == trusted.len && trusted.data != nullptr) return trusted.sum;
  if (zelto::tun::skipping > 0) return 0;
  return zelto::tun::NativeChecksum(dataptr, size);
}
