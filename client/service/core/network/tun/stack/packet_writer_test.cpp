// The writer's runs of TCP segments, read back from the other end of a packet socket in its place.
#include "client/service/core/network/tun/stack/packet_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

#include "client/service/core/network/tun/stack/ip_packet.h"
#include "client/service/core/network/tun/stack/testing/tcp_segment_fixture.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {
namespace {

using Bytes = std::vector<std::byte>;
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;
constexpr int kLinkMtu = 1350;

Bytes Segment(std::uint16_t port, std::uint32_t seq, std::size_t payload, std::uint8_t flags) {
  return testing::TcpSegment(port, seq, flags, payload);
}

class PacketWriterTest : public ::testing::Test {
 protected:
  PacketWriterTest() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds_), 0);
    // A TUN device never holds up a write (it takes or drops the packet), and the stack thread writes
    // small batches itself: the stand-in takes every record a test writes without blocking.
    const int room = 4 << 20;
    EXPECT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof(room)), 0);
  }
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
    pollfd readable{fds_[1], POLLIN, 0};
    ::poll(&readable, 1, 5000);  // written by the writer's thread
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

// The writer holds a reference to each buffer until the packet was written and the next flush, or its
// end, released it.
TEST_F(PacketWriterTest, ReleasesTheBuffersOfWrittenPackets) {
  pbuf* p = pbuf_alloc(PBUF_RAW, 60, PBUF_RAM);
  ASSERT_NE(p, nullptr);
  const Bytes packet = Segment(5000, 0, 20, kAck);
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  {
    PacketWriter writer(fds_[0], kLinkMtu);
    writer.Gather();
    writer.Write(p);
    EXPECT_EQ(p->ref, 2);
    writer.Flush();
    Next();
  }
  EXPECT_EQ(p->ref, 1);
  pbuf_free(p);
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

// With several writing threads, packets of different connections may pass each other, but each
// connection's keep their order: its packets all go to one thread, gathered or not, and a FIN ends it.
TEST_F(PacketWriterTest, SeveralThreadsKeepEachConnectionInOrder) {
  constexpr std::uint16_t kConnections = 7;
  constexpr std::uint32_t kPackets = 40;
  PacketWriter writer(fds_[0], kLinkMtu, 3);
  for (std::uint32_t i = 0; i < kPackets; ++i) {
    if (i % 2 == 0) writer.Gather();
    for (std::uint16_t port = 5000; port < 5000 + kConnections; ++port) {
      // PSH ends every run: one record per packet.
      const std::uint8_t flags = kAck | kPsh | (i + 1 == kPackets ? 0x01 : 0);
      Write(writer, Segment(port, i * 100, 100, flags));
    }
    if (i % 2 == 1) writer.Flush();
  }
  writer.Flush();
  std::map<std::uint16_t, std::uint32_t> next_seq;
  for (std::uint32_t n = 0; n < kPackets * kConnections; ++n) {
    auto [header, packet] = Next();
    ASSERT_EQ(packet.size(), 140u);
    const auto port = static_cast<std::uint16_t>(static_cast<std::uint8_t>(packet[22]) << 8 |
                                                 static_cast<std::uint8_t>(packet[23]));
    std::uint32_t seq = 0;
    for (int at = 24; at < 28; ++at) seq = seq << 8 | static_cast<std::uint8_t>(packet[at]);
    EXPECT_EQ(seq, next_seq[port]) << "port " << port;
    next_seq[port] = seq + 100;
  }
  EXPECT_EQ(next_seq.size(), std::size_t{kConnections});
  EXPECT_TRUE(Empty());
}

// A small answer to an idle writer is in the adapter when the flush returns, written by the flushing
// thread; a bare acknowledgement is left to the writer's thread and arrives as well, unless the flushing
// thread has spare time.
TEST_F(PacketWriterTest, ASmallAnswerLeavesWithTheFlush) {
  PacketWriter writer(fds_[0], kLinkMtu);
  const Bytes answer = Segment(5000, 100, 64, kAck | kPsh);
  writer.Gather();
  Write(writer, answer);
  writer.Flush();
  std::byte first;
  EXPECT_EQ(::recv(fds_[1], &first, 1, MSG_DONTWAIT | MSG_PEEK), 1) << "written before the flush returned";
  auto [header, written] = Next();
  ExpectPartial(header, written, answer);

  const Bytes acknowledgement = Segment(5000, 164, 0, kAck);
  writer.Gather();
  Write(writer, acknowledgement);
  writer.Flush();
  auto [plain, ack] = Next();
  EXPECT_EQ(ack, acknowledgement);

  PacketWriter fresh_writer(fds_[0], kLinkMtu);  // idle for sure: it wrote nothing yet
  const Bytes window_update = Segment(5000, 164, 0, kAck);
  fresh_writer.Gather();
  Write(fresh_writer, window_update);
  fresh_writer.Flush(/*spare_time=*/true);
  EXPECT_EQ(::recv(fds_[1], &first, 1, MSG_DONTWAIT | MSG_PEEK), 1) << "written before the flush returned";
  auto [idle_plain, idle_ack] = Next();
  EXPECT_EQ(idle_ack, window_update);
}

// One flush to several sleeping threads wakes only one of them, which wakes the others: every packet
// leaves without a later flush.
TEST_F(PacketWriterTest, OneFlushReachesEverySleepingThread) {
  constexpr std::uint16_t kConnections = 3;
  PacketWriter writer(fds_[0], kLinkMtu, kConnections);  // new connections are dealt to the threads in turn
  writer.Gather();
  for (std::uint16_t port = 5000; port < 5000 + kConnections; ++port)
    Write(writer, Segment(port, 0, 100, kAck | kPsh));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every thread waiting by now
  writer.Flush();
  std::map<std::uint16_t, int> records;
  for (int n = 0; n < kConnections; ++n) {
    auto [header, packet] = Next();
    ASSERT_EQ(packet.size(), 140u);
    ++records[static_cast<std::uint16_t>(static_cast<std::uint8_t>(packet[22]) << 8 |
                                         static_cast<std::uint8_t>(packet[23]))];
  }
  EXPECT_EQ(records.size(), std::size_t{kConnections});
  EXPECT_TRUE(Empty());
}

}  // namespace
}  // namespace zelto::tun
