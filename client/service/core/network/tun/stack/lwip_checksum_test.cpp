// lwIP's own check of a transport checksum, with our checksum routine under it: a trusted segment
// passes whatever its checksum field holds, and only that segment, only while it is trusted.
#include "client/service/core/network/tun/stack/lwip_checksum.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/service/core/network/tun/stack/lwip.h"
#include "client/service/core/network/tun/stack/lwip_addr.h"

namespace zelto::tun {
namespace {

// lwIP's verdict on `segment` from `packet`'s addresses: 0 when the checksum checks out.
u16_t LwipCheck(const IpPacket& packet, std::vector<std::byte>& segment) {
  pbuf p{};
  p.payload = segment.data();
  p.len = p.tot_len = static_cast<u16_t>(segment.size());
  const ip_addr_t src = ToLwip(FromHeaderBytes(packet.version, packet.source));
  const ip_addr_t dst = ToLwip(FromHeaderBytes(packet.version, packet.destination));
  return ip_chksum_pseudo(&p, packet.protocol, p.tot_len, &src, &dst);
}

TEST(TrustedSegmentTest, PassesLwipsCheckOnlyForTheTrustedBytesWhileTrusted) {
  struct Case {
    int version;
    std::uint8_t protocol;
    std::size_t len;
  };
  for (const Case c :
       {Case{4, kProtoTcp, 20}, Case{4, kProtoTcp, 60001}, Case{6, kProtoTcp, 1001}, Case{6, kProtoUdp, 9}}) {
    IpPacket packet;
    packet.version = c.version;
    packet.protocol = c.protocol;
    packet.source = {198, 18, 0, 1};
    packet.destination = {203, 0, 113, 5};
    if (c.version == 6) {
      packet.source = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      packet.destination = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34};
    }
    std::vector<std::byte> segment(c.len);
    for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<std::byte>(i * 7 + 3);
    std::vector<std::byte> copy = segment;
    ASSERT_NE(LwipCheck(packet, segment), 0) << "the field holds no valid checksum";
    {
      const TrustedSegment trusted(packet, segment);
      EXPECT_EQ(LwipCheck(packet, segment), 0) << c.version << " " << c.len;
      EXPECT_NE(LwipCheck(packet, copy), 0) << "the same bytes elsewhere are summed";
    }
    EXPECT_NE(LwipCheck(packet, segment), 0) << "summed again once no longer trusted";
  }
}

}  // namespace
}  // namespace zelto::tun
