/*
 * Rebuilds fragmented IPv4 and IPv6 datagrams. Add first drops datagrams older than the timeout,
 * then files each fragment under its datagram, matched by version, id, protocol and addresses. A
 * fragment that breaks a rule drops its whole datagram. Once the last fragment has fixed the
 * total, the first has supplied the header, and the received ranges cover the total, Assemble
 * joins header and data and rewrites the length fields, and the datagram is forgotten.
 */
#include "client/service/core/network/tun/stack/reassembly.h"

#include <algorithm>
#include <cstring>

namespace zelto::tun {
namespace {

// Used only for the length check while the first fragment, and with it the real header, has not
// arrived: the fixed IPv4 or IPv6 header size.
std::size_t MinimalHeaderLen(int version) {
  return version == 4 ? 20 : 40;
}

}  // namespace

bool Reassembler::Matches(const Datagram& d, const IpPacket& p) const {
  return d.version == p.version && d.id == p.fragment_id && d.protocol == p.protocol &&
         d.source == p.source && d.destination == p.destination;
}

std::optional<std::vector<std::byte>> Reassembler::Add(const IpPacket& fragment,
                                                       std::span<const std::byte> bytes,
                                                       std::chrono::steady_clock::time_point now) {
  // Expiry runs only inside Add, so a stale partial datagram goes away only when some later
  // fragment arrives.
  std::erase_if(datagrams_, [&](const Datagram& d) { return now - d.started > limits_.timeout; });

  auto it = std::find_if(datagrams_.begin(), datagrams_.end(),
                         [&](const Datagram& d) { return Matches(d, fragment); });
  if (it == datagrams_.end()) {
    // At the limit, the oldest partial datagram at the front makes room for the new one.
    if (datagrams_.size() >= limits_.max_datagrams) datagrams_.pop_front();
    Datagram d;
    d.version = fragment.version;
    d.source = fragment.source;
    d.destination = fragment.destination;
    d.id = fragment.fragment_id;
    d.protocol = fragment.protocol;
    d.started = now;
    it = datagrams_.insert(datagrams_.end(), std::move(d));
  }
  Datagram& d = *it;

  const std::size_t begin = fragment.fragment_offset;
  const std::size_t len = fragment.total_len - fragment.header_len;
  const std::size_t end = begin + len;
  std::size_t received_end = 0;
  for (const auto& r : d.ranges) received_end = std::max(received_end, r.second);
  // Every fragment but the last must carry a nonzero multiple of 8 bytes, since the next
  // fragment's offset must fall on an 8-byte step.
  const bool bad_length = fragment.more_fragments && (len == 0 || len % 8 != 0);
  // The whole packet takes the first fragment's header, whichever fragment brings the furthest data.
  const std::size_t header_len = begin == 0          ? fragment.unfragmentable_len
                                 : !d.header.empty() ? d.header.size()
                                                     : MinimalHeaderLen(fragment.version);
  const bool too_long = header_len + std::max(end, received_end) > kMaxPacketLen;
  const bool overlaps = std::any_of(d.ranges.begin(), d.ranges.end(),
                                    [&](const auto& r) { return begin < r.second && r.first < end; });
  const bool past_last = d.total && end > *d.total;
  // A last fragment is refused if a last one already came, or if earlier data reaches past its
  // end.
  const bool early_last = !fragment.more_fragments && (d.total || received_end > end);
  // Any of these drops the whole datagram, not just this fragment, so its earlier fragments are
  // lost too.
  if (bad_length || too_long || overlaps || past_last || early_last) {
    datagrams_.erase(it);
    return std::nullopt;
  }

  if (d.data.size() < end) d.data.resize(end);
  if (len > 0) std::memcpy(d.data.data() + begin, bytes.data() + fragment.header_len, len);
  d.ranges.emplace_back(begin, end);
  if (!fragment.more_fragments) d.total = end;
  if (begin == 0) {
    d.header.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(fragment.unfragmentable_len));
    d.next_header_at = fragment.next_header_at;
  }

  // Example: pieces 0–1480 and 1480–2000, the second being the last and fixing the total at 2000,
  // cover 2000 and complete the datagram. A missing piece leaves covered short, and the datagram
  // waits.
  std::size_t covered = 0;
  for (const auto& r : d.ranges) covered += r.second - r.first;  // ranges never overlap
  if (!d.total || d.header.empty() || covered != *d.total) return std::nullopt;
  auto whole = Assemble(d);
  datagrams_.erase(it);
  return whole;
}

std::optional<std::vector<std::byte>> Reassembler::Assemble(Datagram& d) {
  std::vector<std::byte> packet = std::move(d.header);
  const std::size_t header_len = packet.size();
  packet.insert(packet.end(), d.data.begin(), d.data.begin() + static_cast<std::ptrdiff_t>(*d.total));
  auto put16 = [&](std::size_t at, std::size_t value) {
    packet[at] = static_cast<std::byte>(value >> 8);
    packet[at + 1] = static_cast<std::byte>(value & 0xff);
  };
  // IPv4's total length counts the header: a 20-byte header with 2000 data bytes gives 2020. The
  // header checksum is recomputed after these edits.
  if (d.version == 4) {
    put16(2, packet.size());
    put16(6, 0);  // no fragment fields: flags and offset cleared
    RewriteIpv4HeaderChecksum(std::span(packet).first(header_len));
  } else {
    // IPv6's payload length leaves out the fixed 40-byte header. The datagram's protocol is then
    // written into the next-header byte the first fragment marked.
    put16(4, packet.size() - 40);
    packet[d.next_header_at] = static_cast<std::byte>(d.protocol);
  }
  return packet;
}

}  // namespace zelto::tun
