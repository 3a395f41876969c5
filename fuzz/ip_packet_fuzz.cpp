// Raw IP packets as the adapter delivers them (any program on the machine writes them): the header and
// checksum checks, and fragments through reassembly, whose output is read again as a packet.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "client/service/core/network/tun/stack/ip_packet.h"
#include "client/service/core/network/tun/stack/reassembly.h"
#include "fuzz/fuzz_input.h"

namespace {

void Inspect(std::span<const std::byte> bytes) {
  using namespace zelto::tun;
  const auto packet = ParseIpPacket(bytes);
  if (!packet) return;
  (void)IsDroppedAddressing(*packet);
  if (!packet->fragment) (void)TransportChecksumValid(*packet, bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto::tun;
  zelto::fuzz::FuzzInput input(data, size);
  // Few datagrams in progress and a short time-out, so eviction and expiry are reached too.
  Reassembler reassembler(Reassembler::Limits{.max_datagrams = 4, .timeout = std::chrono::seconds(30)});
  auto now = std::chrono::steady_clock::time_point{};
  while (!input.empty()) {
    now += std::chrono::seconds(input.Byte() % 16);
    const auto bytes = input.Piece();
    Inspect(bytes);
    const auto packet = ParseIpPacket(bytes);
    if (!packet || !packet->fragment) continue;
    if (auto whole = reassembler.Add(*packet, bytes, now)) {
      if (whole->size() > Reassembler::kMaxPacketLen) __builtin_trap();
      Inspect(*whole);
    }
  }
  return 0;
}
