// The writer's runs of TCP segments, read back from the other end of a packet socket in its place.
#include "client/service/core/network/tun/packet_writer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "client/service/core/network/tun/ip_packet.h"
#include "client/service/core/network/tun/vnet_header.h"

namespace zelto::tun {
namespace {

using Bytes = std::vector<std::byte>;
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;
constexpr int kLinkMtu = 1350;

void Put16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::byte>(v >> 8);
  b[at + 1] = static_cast<std::byte>(v & 0xff);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v >> 16);
  Put16(b, at + 2, v & 0xffff);
}

// An IPv4 TCP segment from 203.0.113.5:443 to 198.18.0.1:`port` with valid checksums.
Bytes Segment(std::uint16_t port, std::uint32_t seq, std::size_t payload, std::uint8_t flags) {
  Bytes b(40 + payload);
  b[0] = std::byte{0x45};
  Put16(b, 2, b.size());
  b[6] = std::byte{0x40};  // DF
  b[8] = std::byte{255};
  b[9] = std::byte{kProtoTcp};
  const std::uint8_t addresses[] = {203, 0, 113, 5, 198, 18, 0, 1};
  std::memcpy(b.data() + 12, addresses, sizeof addresses);
  RewriteIpv4HeaderChecksum(std::span(b).first(20));
  Put16(b, 20, 443);
  Put16(b, 22, port);
  Put32(b, 24, seq);
  Put32(b, 28, 1000);
  b[32] = std::byte{0x50};
  b[33] = static_cast<std::byte>(flags);
  Put16(b, 34, 8192);
  for (std::size_t i = 0; i < payload; ++i) b[40 + i] = static_cast<std::byte>(seq + i);
  std::uint32_t sum = ChecksumAdd(std::span(b).subspan(12, 8));
  sum += kProtoTcp + static_cast<std::uint32_t>(b.size() - 20);
  Put16(b, 36, static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(std::span(b).subspan(20), sum))));
  return b;
}

class PacketWriterTest : public ::testing::Test {
 protected:
  PacketWriterTest() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0); }
  ~PacketWriterTest() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }

  // Hands `packet` over in lwIP's buffers: one, or two chained at `split` as lwIP chains appended data.
  void Write(PacketWriter& writer, const Bytes& packet, std::size_t split = 0) {
    const std::size_t first_len = split == 0 ? packet.size() : split;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(first_len), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    pbuf_take(p, packet.data(), static_cast<u16_t>(first_len));
    if (split != 0) {
      pbuf* rest = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size() - split), PBUF_RAM);
      ASSERT_NE(rest, nullptr);
      pbuf_take(rest, packet.data() + split, static_cast<u16_t>(packet.size() - split));
      pbuf_cat(p, rest);
    }
    writer.Write(p);
    pbuf_free(p);  // the writer holds its own reference while it gathers
  }
  // A segment with data as the kernel gets it: its checksum left to finish from the pseudo-header's sum.
  void ExpectPartial(const virtio_net_hdr& header, Bytes written, const Bytes& packet) {
    EXPECT_EQ(header.gso_type, 0);
    EXPECT_EQ(header.flags, kVnetNeedsChecksum);
    ASSERT_TRUE(FinishChecksum(header, written));
    EXPECT_EQ(written, packet);
  }
  // The next record: its header and the packet behind it.
  std::pair<virtio_net_hdr, Bytes> Next() {
    Bytes record(70000);
    const ssize_t n = ::recv(fds_[1], record.data(), record.size(), MSG_DONTWAIT);
    if (n < static_cast<ssize_t>(kVnetHeaderLen)) {
      ADD_FAILURE() << "no record";
      return {};
    }
    record.resize(static_cast<std::size_t>(n));
    return {ReadVnetHeader(record), Bytes(record.begin() + kVnetHeaderLen, record.end())};
  }
  bool Empty() {
    std::byte byte;
    return ::recv(fds_[1], &byte, 1, MSG_DONTWAIT) < 0;
  }

  int fds_[2] = {-1, -1};
};

TEST_F(PacketWriterTest, ARunOfOneConnectionLeavesAsOneSegment) {
  PacketWriter writer(fds_[0], kLinkMtu);
  Bytes a = Segment(5000, 100, 1000, kAck), b = Segment(5000, 1100, 1000, kAck),
        c = Segment(5000, 2100, 300, kAck | kPsh), other = Segment(5001, 7, 50, kAck | kPsh);
  writer.Gather();
  for (Bytes* packet : {&a, &b, &c, &other}) Write(writer, *packet);
  EXPECT_TRUE(Empty()) << "held until the flush";
  writer.Flush();

  auto [header, run] = Next();
  EXPECT_EQ(header.gso_type, kVnetGsoTcp4);
  EXPECT_EQ(header.gso_size, 1000);
  EXPECT_EQ(header.hdr_len, 40);
  EXPECT_EQ(header.flags, kVnetNeedsChecksum);
  ASSERT_EQ(run.size(), 40u + 2300u);
  const auto parsed = ParseIpPacket(run);  // checks the rewritten header checksum too
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->total_len, run.size());
  EXPECT_EQ(static_cast<std::uint8_t>(run[33]), kAck | kPsh) << "the last piece's flags";
  EXPECT_TRUE(std::equal(run.begin() + 24, run.begin() + 28, a.begin() + 24)) << "the first sequence number";
  Bytes payload(a.begin() + 40, a.end());
  payload.insert(payload.end(), b.begin() + 40, b.end());
  payload.insert(payload.end(), c.begin() + 40, c.end());
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), run.begin() + 40));
  ASSERT_TRUE(FinishChecksum(header, run));  // what the kernel does with it
  EXPECT_TRUE(TransportChecksumValid(*parsed, run));

  auto [plain, single] = Next();
  ExpectPartial(plain, single, other);
  EXPECT_TRUE(Empty());
}

TEST_F(PacketWriterTest, PushGapsAndShortPiecesEndRuns) {
  PacketWriter writer(fds_[0], kLinkMtu);
  std::vector<Bytes> packets = {
      Segment(5000, 0, 500, kAck | kPsh),  // PSH only ends a run
      Segment(5000, 500, 500, kAck),       // followed by a gap
      Segment(5000, 2000, 500, kAck),      // a run of two, ended by its short piece
      Segment(5000, 2500, 200, kAck),     Segment(5000, 2700, 200, kAck),
  };
  writer.Gather();
  for (auto& packet : packets) Write(writer, packet);
  writer.Flush();
  for (std::size_t i : {0, 1}) {
    auto [header, written] = Next();
    ExpectPartial(header, written, packets[i]);
  }
  auto [header, run] = Next();
  EXPECT_EQ(header.gso_type, 0) << "700 bytes fit the link: one segment, nothing for the kernel to cut";
  EXPECT_EQ(header.flags, kVnetNeedsChecksum);
  EXPECT_EQ(run.size(), 40u + 700u);
  auto [plain, last] = Next();
  ExpectPartial(plain, last, packets[4]);
  EXPECT_TRUE(Empty());
}

// Written at once when not gathering: a segment without data as lwIP made it, one with data (also from
// chained buffers) with its checksum left partial.
TEST_F(PacketWriterTest, WritesAtOnceWhenNotGathering) {
  PacketWriter writer(fds_[0], kLinkMtu);
  const Bytes ack = Segment(5000, 0, 0, kAck);
  Write(writer, ack);
  auto [plain, written] = Next();
  EXPECT_EQ(plain.flags, 0);
  EXPECT_EQ(written, ack);
  for (const std::size_t split : {0, 40, 45}) {
    const Bytes data = Segment(5000, 0, 10, kAck | kPsh);
    Write(writer, data, split);
    auto [header, bytes] = Next();
    ExpectPartial(header, bytes, data);
  }
  EXPECT_TRUE(Empty());
}

// lwIP's segments of up to 64 KiB: larger than the link, so the kernel must cut them at the link's
// segment size, gathered or not.
TEST_F(PacketWriterTest, SegmentsLargerThanTheLinkLeaveForTheKernelToCut) {
  for (const bool gather : {true, false}) {
    PacketWriter writer(fds_[0], kLinkMtu);
    Bytes large = Segment(5000, 0, 60000, kAck | kPsh),
          fitting = Segment(5001, 0, kLinkMtu - 40, kAck | kPsh);
    if (gather) writer.Gather();
    Write(writer, large);
    Write(writer, fitting);
    writer.Flush();
    auto [header, segment] = Next();
    EXPECT_EQ(header.gso_type, kVnetGsoTcp4) << gather;
    EXPECT_EQ(header.gso_size, kLinkMtu - 40) << gather;
    EXPECT_EQ(header.hdr_len, 40) << gather;
    ASSERT_EQ(segment.size(), large.size()) << gather;
    EXPECT_TRUE(std::equal(segment.begin() + 40, segment.end(), large.begin() + 40)) << gather;
    ASSERT_TRUE(FinishChecksum(header, segment)) << gather;
    EXPECT_EQ(segment, large) << gather;
    auto [plain, single] = Next();
    ExpectPartial(plain, single, fitting);
    EXPECT_TRUE(Empty()) << gather;
  }
}

}  // namespace
}  // namespace zelto::tun
