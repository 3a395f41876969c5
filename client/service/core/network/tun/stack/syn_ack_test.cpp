// What a SYN-ACK of the stack announces on its way out, without a pcb behind it: the MSS capped to
// the link, the window scale left as lwIP built it.
#include "client/service/core/network/tun/stack/syn_ack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "client/service/core/network/tun/stack/ip_packet.h"
#include "client/service/core/network/tun/stack/testing/tcp_segment_fixture.h"

namespace zelto::tun {
namespace {

using Bytes = std::vector<std::byte>;
constexpr std::size_t kLinkMtu = 1350;

// A segment with lwIP's SYN-ACK options: MSS, then NOP and window scale 1.
Bytes Segment(std::uint8_t flags, std::uint16_t mss) {
  const std::uint8_t options[] = {
      2, 4, static_cast<std::uint8_t>(mss >> 8), static_cast<std::uint8_t>(mss), 1, 3, 3, 1};
  return testing::TcpSegment(5000, 0, flags, 0, options);
}

std::uint16_t Mss(const Bytes& b) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(b[42]) << 8 | static_cast<unsigned>(b[43]));
}

TEST(SynAckTest, CapsTheAnnouncedSegmentSizeToTheLink) {
  struct Case {
    std::uint8_t flags;
    std::uint16_t mss;
    std::uint16_t announced;
  };
  for (const Case c : {Case{0x12, 1460, 1310}, Case{0x12, 1310, 1310}, Case{0x12, 1200, 1200},
                       Case{0x10, 1460, 1460}, Case{0x02, 1460, 1460}}) {
    Bytes packet = Segment(c.flags, c.mss);
    AdjustSynAck(packet, kLinkMtu);
    EXPECT_EQ(Mss(packet), c.announced) << int{c.flags} << " " << c.mss;
    EXPECT_EQ(static_cast<int>(packet[47]), 1) << "no pcb waits for it: lwIP's own scale stays";
    const auto parsed = ParseIpPacket(packet);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(TransportChecksumValid(*parsed, packet)) << int{c.flags} << " " << c.mss;
  }
}

}  // namespace
}  // namespace zelto::tun
