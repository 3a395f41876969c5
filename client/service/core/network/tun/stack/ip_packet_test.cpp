// Packet checks and fragment reassembly, on packets built here byte by byte.
#include "client/service/core/network/tun/stack/ip_packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "client/service/core/network/tun/stack/reassembly.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {
namespace {

using Bytes = std::vector<std::byte>;
using std::chrono::seconds;
// A fixed point well after the clock's epoch, so tests can step forward from it (kT0 + 31 s)
// without real time.
const auto kT0 = std::chrono::steady_clock::time_point{} + seconds(1000);

// Writes the low 16 bits of v big-endian.
void Put16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::byte>(v >> 8);
  b[at + 1] = static_cast<std::byte>(v & 0xff);
}

// Zero-filled past the listed bytes; IPv4 addresses list four.
std::array<std::uint8_t, 16> Addr(std::initializer_list<int> bytes) {
  std::array<std::uint8_t, 16> a{};
  std::size_t i = 0;
  for (int v : bytes) a[i++] = static_cast<std::uint8_t>(v);
  return a;
}

// A varying pattern, so a byte placed at the wrong offset changes the result; the values wrap
// modulo 256.
Bytes Payload(std::size_t n) {
  Bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::byte>(i * 7 + 3);
  return p;
}

// A UDP datagram from port 5000 to 53 with valid checksums, over IPv4 or IPv6.
Bytes UdpPacket(int version, const std::array<std::uint8_t, 16>& src, const std::array<std::uint8_t, 16>& dst,
                const Bytes& payload) {
  const std::size_t ip_len = version == 4 ? 20 : 40;
  const std::size_t addr_len = version == 4 ? 4 : 16;
  Bytes b(ip_len + 8 + payload.size());
  if (version == 4) {
    b[0] = std::byte{0x45};
    Put16(b, 2, b.size());
    Put16(b, 4, 77);  // the identification Fragments uses by default
    b[8] = std::byte{64};
    b[9] = std::byte{kProtoUdp};
    std::copy_n(reinterpret_cast<const std::byte*>(src.data()), 4, b.begin() + 12);
    std::copy_n(reinterpret_cast<const std::byte*>(dst.data()), 4, b.begin() + 16);
    RewriteIpv4HeaderChecksum(std::span(b).first(20));
  } else {
    b[0] = std::byte{0x60};
    // The IPv6 payload length leaves out the 40-byte fixed header.
    Put16(b, 4, b.size() - 40);
    b[6] = std::byte{kProtoUdp};
    b[7] = std::byte{64};
    std::copy_n(reinterpret_cast<const std::byte*>(src.data()), 16, b.begin() + 8);
    std::copy_n(reinterpret_cast<const std::byte*>(dst.data()), 16, b.begin() + 24);
  }
  Put16(b, ip_len, 5000);
  Put16(b, ip_len + 2, 53);
  Put16(b, ip_len + 4, 8 + payload.size());
  std::copy(payload.begin(), payload.end(), b.begin() + static_cast<std::ptrdiff_t>(ip_len + 8));
  // The UDP checksum covers the pseudo-header, then the UDP header and payload, with its own field
  // still zero from the vector's initialization.
  std::uint32_t sum = ChecksumAdd(std::as_bytes(std::span(src).first(addr_len)));
  sum = ChecksumAdd(std::as_bytes(std::span(dst).first(addr_len)), sum);
  sum += kProtoUdp + static_cast<std::uint32_t>(8 + payload.size());
  const auto checksum =
      static_cast<std::uint16_t>(~ChecksumFold(ChecksumAdd(std::span(b).subspan(ip_len), sum)));
  // A computed 0 is sent as 0xffff, its ones'-complement equal, since 0 means no checksum.
  Put16(b, ip_len + 6, checksum == 0 ? 0xffff : checksum);
  return b;
}

// Splits `packet` (no extension headers) into fragments of `chunk` data bytes, the way a sender does.
std::vector<Bytes> Fragments(const Bytes& packet, std::size_t chunk, std::uint32_t id = 77) {
  const bool v4 = (static_cast<int>(packet[0]) >> 4) == 4;
  const std::size_t header = v4 ? 20 : 40;
  std::vector<Bytes> out;
  // Splits everything after the IP header, UDP header included, so only the first fragment carries
  // the UDP header.
  for (std::size_t off = 0; off < packet.size() - header; off += chunk) {
    const std::size_t n = std::min(chunk, packet.size() - header - off);
    const bool more = off + n < packet.size() - header;
    Bytes f(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(header));
    if (v4) {
      Put16(f, 2, header + n);
      Put16(f, 4, id & 0xffff);
      // With 8-byte-aligned chunks, off / 8 is the 13-bit offset: off = 1304 gives 163, with
      // 0x2000 marking more fragments.
      Put16(f, 6, (more ? 0x2000 : 0) | off / 8);
      RewriteIpv4HeaderChecksum(std::span(f).first(20));
    } else {
      // The payload is the 8-byte fragment header plus n data bytes.
      Put16(f, 4, 8 + n);
      // Next header 44 names the fragment header.
      f[6] = std::byte{44};
      Bytes frag(8);
      frag[0] = std::byte{kProtoUdp};
      // The IPv6 offset field holds 8-byte units shifted left by 3, which equals the byte offset
      // when it is a multiple of 8; bit 0 is M.
      Put16(frag, 2, off | (more ? 1 : 0));
      // The 32-bit identification is split over two 16-bit writes.
      Put16(frag, 4, id >> 16);
      Put16(frag, 6, id & 0xffff);
      f.insert(f.end(), frag.begin(), frag.end());
    }
    const auto from = packet.begin() + static_cast<std::ptrdiff_t>(header + off);
    f.insert(f.end(), from, from + static_cast<std::ptrdiff_t>(n));
    out.push_back(std::move(f));
  }
  return out;
}

// None of these is multicast, broadcast, unspecified or link-local, so IsDroppedAddressing keeps
// them (see the first cases below).
const auto kV4Src = Addr({198, 18, 0, 1});
const auto kV4Dst = Addr({203, 0, 113, 5});
const auto kV6Src = Addr({0xfd, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
const auto kV6Dst = Addr({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5});

TEST(IpPacketTest, AcceptsWellFormedPacketsAndRefusesBrokenOnes) {
  const Bytes v4 = UdpPacket(4, kV4Src, kV4Dst, Payload(10));
  const Bytes v6 = UdpPacket(6, kV6Src, kV6Dst, Payload(10));
  struct Case {
    std::string name;
    Bytes bytes;
    bool valid;
  };
  std::vector<Case> cases = {{"ipv4", v4, true}, {"ipv6", v6, true}};
  auto broken = [&](std::string name, Bytes b, auto change) {
    change(b);
    cases.push_back({std::move(name), std::move(b), false});
  };
  // Changing the TTL without recomputing the header checksum breaks only that checksum.
  broken("ipv4 header checksum", v4, [](Bytes& b) { b[8] = std::byte{63}; });
  // One byte short, so the stated total length exceeds the buffer.
  broken("ipv4 cut short", v4, [](Bytes& b) { b.resize(b.size() - 1); });
  // A header length of 4 words is 16 bytes, below the 20-byte minimum.
  broken("ipv4 header length 16", v4, [](Bytes& b) { b[0] = std::byte{0x44}; });
  broken("version 5", v4, [](Bytes& b) { b[0] = std::byte{0x55}; });
  broken("ipv6 cut short", v6, [](Bytes& b) { b.resize(b.size() - 1); });
  // A payload length of 0 is refused.
  broken("ipv6 jumbogram", v6, [](Bytes& b) { Put16(b, 4, 0); });
  broken("empty", v6, [](Bytes& b) { b.clear(); });
  for (const auto& c : cases) {
    const auto parsed = ParseIpPacket(c.bytes);
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->protocol, kProtoUdp) << c.name;
      EXPECT_EQ(parsed->total_len, c.bytes.size()) << c.name;
      EXPECT_FALSE(parsed->fragment) << c.name;
      EXPECT_TRUE(TransportChecksumValid(*parsed, c.bytes)) << c.name;
    }
  }
}

TEST(IpPacketTest, WalksIpv6ExtensionHeaders) {
  Bytes b = UdpPacket(6, kV6Src, kV6Dst, Payload(4));
  // Hop-by-hop options (8 bytes), then destination options (16 bytes), then UDP.
  Bytes ext(24);
  // Bytes 0 to 7 are hop-by-hop options with length 0 (8 bytes), naming destination options next.
  ext[0] = std::byte{60};
  ext[8] = std::byte{kProtoUdp};
  // Length 1 makes the destination options 16 bytes, naming UDP next.
  ext[9] = std::byte{1};
  b.insert(b.begin() + 40, ext.begin(), ext.end());
  // The fixed header now names hop-by-hop options.
  b[6] = std::byte{0};
  Put16(b, 4, b.size() - 40);
  const auto parsed = ParseIpPacket(b);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->protocol, kProtoUdp);
  // 40 fixed bytes plus 8 and 16 bytes of extension headers.
  EXPECT_EQ(parsed->header_len, 64u);
  // Still valid, because the pseudo-header takes the UDP length, not the grown IPv6 payload
  // length.
  EXPECT_TRUE(TransportChecksumValid(*parsed, b));
}

TEST(IpPacketTest, TransportChecksum) {
  for (int version : {4, 6}) {
    Bytes b =
        version == 4 ? UdpPacket(4, kV4Src, kV4Dst, Payload(33)) : UdpPacket(6, kV6Src, kV6Dst, Payload(33));
    const auto parsed = ParseIpPacket(b);
    ASSERT_TRUE(parsed);
    Bytes flipped = b;
    // Flips a payload bit, which the checksum must catch.
    flipped.back() ^= std::byte{1};
    EXPECT_FALSE(TransportChecksumValid(*parsed, flipped)) << version;
    Bytes none = b;
    // Zero in the UDP checksum field, which IPv4 accepts as no checksum and IPv6 refuses.
    Put16(none, parsed->header_len + 6, 0);
    EXPECT_EQ(TransportChecksumValid(*parsed, none), version == 4) << "zero checksum, IPv" << version;
  }
}

// The word-wide sum against RFC 1071 taken two bytes at a time, at every alignment and odd length.
TEST(IpPacketTest, ChecksumEqualsTheSumOfSixteenBitWords) {
  // A fixed seed keeps the data the same on every run.
  std::mt19937 random(7);
  // Large enough for offset 7 plus 65,535 bytes.
  Bytes data(70000);
  for (auto& b : data) b = static_cast<std::byte>(random());
  const auto reference = [](std::span<const std::byte> bytes) {
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < bytes.size(); i += 2) {
      // The reference takes big-endian words; an odd last byte counts as the high byte of a word.
      sum += static_cast<std::uint32_t>(bytes[i]) << 8;
      if (i + 1 < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i + 1]);
    }
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
  };
  // Offsets 0 to 7 shift the data's alignment in memory.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    for (std::size_t len : {0, 1, 2, 3, 5, 31, 32, 33, 63, 65, 1310, 1311, 65535}) {
      const auto bytes = std::span<const std::byte>(data).subspan(offset, len);
      EXPECT_EQ(ChecksumFold(ChecksumAdd(bytes)), reference(bytes)) << offset << "+" << len;
    }
  }
}

// The adapter leaves the pseudo-header's sum in the checksum field and says where the segment starts.
TEST(VnetHeaderTest, FinishesAPartialChecksum) {
  for (int version : {4, 6}) {
    const Bytes whole = version == 4 ? UdpPacket(4, kV4Src, kV4Dst, Payload(333))
                                     : UdpPacket(6, kV6Src, kV6Dst, Payload(333));
    const auto parsed = ParseIpPacket(whole);
    ASSERT_TRUE(parsed);
    const std::size_t addr_len = version == 4 ? 4 : 16;
    std::uint32_t pseudo = ChecksumAdd(std::as_bytes(std::span(parsed->source).first(addr_len)));
    pseudo = ChecksumAdd(std::as_bytes(std::span(parsed->destination).first(addr_len)), pseudo);
    // The UDP length, which is everything after the IP header here.
    pseudo += kProtoUdp + static_cast<std::uint32_t>(whole.size() - parsed->header_len);
    Bytes partial = whole;
    // The folded pseudo-header sum, not complemented, stands in the checksum field, as the adapter
    // leaves it.
    Put16(partial, parsed->header_len + 6, ChecksumFold(pseudo));
    virtio_net_hdr header{};
    header.flags = kVnetNeedsChecksum;
    header.csum_start = static_cast<std::uint16_t>(parsed->header_len);
    header.csum_offset = 6;

    Bytes untouched = partial;
    // A zeroed header asks for nothing: true, with the bytes unchanged.
    EXPECT_TRUE(FinishChecksum(virtio_net_hdr{}, untouched));
    EXPECT_EQ(untouched, partial) << "nothing left to finish, IPv" << version;
    ASSERT_TRUE(FinishChecksum(header, partial));
    EXPECT_TRUE(TransportChecksumValid(*parsed, partial)) << version;
    // An offset at the packet's end points beyond the bytes, so FinishChecksum must refuse.
    header.csum_offset = static_cast<std::uint16_t>(whole.size());
    EXPECT_FALSE(FinishChecksum(header, partial)) << "offsets beyond the packet, IPv" << version;
  }
}

TEST(IpPacketTest, DropsAddressingTheStackNeverTerminates) {
  struct Case {
    int version;
    std::array<std::uint8_t, 16> src, dst;
    bool dropped;
  };
  // Dropped cases in order: IPv4 multicast, broadcast and unspecified destinations and a multicast
  // source; IPv6 multicast, link-local and unspecified destinations and a link-local source.
  const Case cases[] = {
      {4, kV4Src, kV4Dst, false},
      {4, kV4Src, Addr({224, 0, 0, 251}), true},
      {4, kV4Src, Addr({255, 255, 255, 255}), true},
      {4, kV4Src, Addr({0, 0, 0, 0}), true},
      {4, Addr({239, 1, 1, 1}), kV4Dst, true},
      {6, kV6Src, kV6Dst, false},
      {6, kV6Src, Addr({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}), true},
      {6, kV6Src, Addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), true},
      {6, kV6Src, Addr({}), true},
      {6, Addr({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), kV6Dst, true},
  };
  for (const auto& c : cases) {
    const auto parsed = ParseIpPacket(UdpPacket(c.version, c.src, c.dst, Payload(1)));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(IsDroppedAddressing(*parsed), c.dropped)
        << c.version << " " << int(c.dst[0]) << " " << int(c.src[0]);
  }
}

// Feeds fragments in the given order; answers what the last one completed.
std::optional<Bytes> Reassemble(Reassembler& r, const std::vector<Bytes>& fragments,
                                const std::vector<std::size_t>& order) {
  std::optional<Bytes> whole;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Bytes& f = fragments[order[i]];
    const auto parsed = ParseIpPacket(f);
    EXPECT_TRUE(parsed && parsed->fragment);
    auto out = r.Add(*parsed, f, kT0);
    // Only the last fragment fed may complete the datagram.
    EXPECT_EQ(out.has_value(), i + 1 == order.size()) << "fragment " << i;
    if (out) whole = std::move(out);
  }
  return whole;
}

TEST(ReassemblyTest, RebuildsTheOriginalPacketInAnyOrder) {
  struct Case {
    int version;
    std::size_t payload;
  };
  // The largest payloads make packets of exactly 65,535 bytes.
  for (const Case c : {Case{4, 3000}, Case{4, 65507}, Case{6, 3000}, Case{6, 65487}}) {
    const Bytes packet = c.version == 4 ? UdpPacket(4, kV4Src, kV4Dst, Payload(c.payload))
                                        : UdpPacket(6, kV6Src, kV6Dst, Payload(c.payload));
    // 1304 is a multiple of 8; 3,008 bytes after an IPv4 header give fragments of 1304, 1304 and
    // 400 bytes.
    const auto fragments = Fragments(packet, 1304);
    std::vector<std::size_t> order(fragments.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<std::size_t> reversed(order.rbegin(), order.rend());
    std::vector<std::size_t> shuffled = order;
    // A fixed seed keeps the shuffled order the same on every run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto& o : {order, reversed, shuffled}) {
      Reassembler r;
      const auto whole = Reassemble(r, fragments, o);
      ASSERT_TRUE(whole) << c.version << "/" << c.payload;
      EXPECT_EQ(*whole, packet) << c.version << "/" << c.payload;
      // A completed datagram leaves nothing held.
      EXPECT_EQ(r.InProgress(), 0u);
      const auto parsed = ParseIpPacket(*whole);
      ASSERT_TRUE(parsed);
      EXPECT_TRUE(TransportChecksumValid(*parsed, *whole));
    }
  }
}

TEST(ReassemblyTest, DiscardsBrokenDatagrams) {
  const Bytes packet = UdpPacket(4, kV4Src, kV4Dst, Payload(4000));
  // 4,008 bytes after the header: three fragments of 1304 bytes and one of 96.
  const auto fragments = Fragments(packet, 1304);  // 4 fragments
  auto add = [](Reassembler& r, const Bytes& f, std::chrono::steady_clock::time_point now = kT0) {
    return r.Add(*ParseIpPacket(f), f, now);
  };
  {  // a fragment overlapping one already held (here: the same one twice) discards the datagram
    Reassembler r;
    EXPECT_FALSE(add(r, fragments[0]));
    // The repeat discards the held fragment too, so none of the remaining ones can complete the
    // datagram.
    EXPECT_FALSE(add(r, fragments[0]));
    EXPECT_EQ(r.InProgress(), 0u);
    for (std::size_t i = 1; i < fragments.size(); ++i) EXPECT_FALSE(add(r, fragments[i]));
  }
  {  // data beyond 65,535 bytes
    Reassembler r;
    Bytes last = fragments.back();
    // Offset 8191 units, the largest 13-bit value: 65,528 + 96 data bytes + 20 header bytes
    // exceeds 65,535.
    Put16(last, 6, 65528 / 8);
    RewriteIpv4HeaderChecksum(std::span(last).first(20));
    EXPECT_FALSE(add(r, last));
    EXPECT_EQ(r.InProgress(), 0u);
  }
  {  // the first fragment's header counts: 2,048 bytes of hop-by-hop options before a 65,535-byte datagram
    auto v6 = Fragments(UdpPacket(6, kV6Src, kV6Dst, Payload(65487)), 1304);
    Bytes& first = v6.front();
    Bytes hop_by_hop(2048);
    // Next header 44, so the fragment header follows these options.
    hop_by_hop[0] = std::byte{44};
    hop_by_hop[1] = std::byte{255};  // (255 + 1) * 8 bytes
    first.insert(first.begin() + 40, hop_by_hop.begin(), hop_by_hop.end());
    // The fixed header now names hop-by-hop options, growing the unfragmentable part to 40 + 2,048
    // bytes.
    first[6] = std::byte{0};
    Put16(first, 4, first.size() - 40);
    std::vector<std::size_t> order(v6.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The limit must hold whether the first fragment arrives first or last.
    for (const auto& o : {order, std::vector<std::size_t>(order.rbegin(), order.rend())}) {
      Reassembler r;
      for (const std::size_t i : o) EXPECT_FALSE(add(r, v6[i])) << i;
    }
  }
  {  // an atomic IPv6 fragment without data gives the bare header
    // An empty payload gives 48 bytes of data, so the single fragment has offset 0 and no more
    // fragments.
    Bytes atomic = Fragments(UdpPacket(6, kV6Src, kV6Dst, Payload(0)), 1304).front();
    // Cut to the 40-byte header and the 8-byte fragment header, dropping the UDP header.
    atomic.resize(48);
    // A payload of just the fragment header.
    Put16(atomic, 4, 8);
    Reassembler r;
    const auto whole = add(r, atomic);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 40u);
  }
  {  // fragments older than the time-out are forgotten
    Reassembler r;
    for (std::size_t i = 0; i + 1 < fragments.size(); ++i) EXPECT_FALSE(add(r, fragments[i]));
    // 31 seconds later, past the time-out, so the held fragments are gone and the last one alone
    // cannot complete.
    EXPECT_FALSE(add(r, fragments.back(), kT0 + seconds(31)));
  }
  {  // at most max_datagrams in progress; the oldest gives way
    Reassembler r(Reassembler::Limits{.max_datagrams = 4});
    // The first fragments of datagrams 0 to 5 with a limit of 4, so the two oldest give way.
    for (std::uint32_t id = 0; id < 6; ++id) EXPECT_FALSE(add(r, Fragments(packet, 1304, id)[0]));
    EXPECT_EQ(r.InProgress(), 4u);
    const auto first = Fragments(packet, 1304, 0);
    // Datagram 0's first fragment was discarded, so its remaining fragments never complete it.
    for (std::size_t i = 1; i < first.size(); ++i) EXPECT_FALSE(add(r, first[i]));
  }
}

}  // namespace
}  // namespace zelto::tun
