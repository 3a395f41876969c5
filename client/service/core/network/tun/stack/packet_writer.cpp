#include "client/service/core/network/tun/stack/packet_writer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "client/service/core/network/tun/stack/ip_packet.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {

namespace {

constexpr std::size_t kMaxHeld = 512 * 1024;  // written early beyond this
constexpr std::size_t kMaxIpPacket = 0xffff;
constexpr std::size_t kMaxRunSegments = 256;  // iovecs of one write stay far below IOV_MAX
constexpr std::size_t kSpareBatchesPerThread = 4;
constexpr std::size_t kMaxFlowsTracked = 16384;  // forgotten all at once beyond this
constexpr std::uint8_t kFin = 0x01, kRst = 0x04;
constexpr std::uint8_t kAck = 0x10, kPsh = 0x08;
constexpr std::size_t kMaxHeaders = 60 + 60;  // IPv6 header or IPv4 without options, TCP with options
constexpr std::size_t kTcpChecksumAt = 16;
// A batch this small that answers something (more than acknowledgements) goes to an idle writer's
// adapter from the stack thread at once: cheaper than waking the writer, and sooner. Acknowledgements keep
// to the writers while the stack thread has many packets to take in: the client's TCP sends more on each,
// work that would hold those up. A stack thread with spare time writes them too: an upload's window
// update then reaches the client without a writer's wake-up, which cost about as much CPU as the write.
constexpr std::size_t kWrittenAtOnceBytes = 4096;

const virtio_net_hdr kPlainHeader{};

std::uint8_t U8(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint8_t>(b[at]);
}
std::uint32_t U32(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint32_t>(U8(b, at)) << 24 | static_cast<std::uint32_t>(U8(b, at + 1)) << 16 |
         static_cast<std::uint32_t>(U8(b, at + 2)) << 8 | U8(b, at + 3);
}
void Put16(std::span<std::byte> b, std::size_t at, std::size_t value) {
  b[at] = static_cast<std::byte>(value >> 8);
  b[at + 1] = static_cast<std::byte>(value & 0xff);
}
bool Same(std::span<const std::byte> a, std::span<const std::byte> b, std::size_t at, std::size_t len) {
  return std::memcmp(a.data() + at, b.data() + at, len) == 0;
}

// A TCP segment with no data and no flag but ACK, whose headers are all in `head`.
bool BareAcknowledgement(std::span<const std::byte> head, std::size_t len) {
  if (head.empty()) return false;
  const int version = U8(head, 0) >> 4;
  const std::size_t ip_len = version == 4 ? static_cast<std::size_t>(U8(head, 0) & 0x0f) * 4 : 40;
  if ((version != 4 && version != 6) || head.size() < ip_len + 20 ||
      U8(head, version == 4 ? 9 : 6) != kProtoTcp)
    return false;
  const std::size_t tcp_len = static_cast<std::size_t>(U8(head, ip_len + 12) >> 4) * 4;
  return U8(head, ip_len + 13) == kAck && len == ip_len + tcp_len;
}

}  // namespace

// A TCP segment carrying data, its headers in the first buffer: plain IPv4 (no options, not a fragment)
// or IPv6 without extension headers.
struct PacketWriter::Segment {
  const Held* held = nullptr;
  int version = 0;
  std::size_t ip_len = 0;
  std::size_t tcp_len = 0;
  std::size_t payload = 0;
  std::uint32_t seq = 0;
  std::uint8_t flags = 0;

  static std::optional<Segment> Of(const Held& held) {
    const auto b = held.head;
    Segment s;
    s.held = &held;
    if (b.size() < 40) return std::nullopt;
    s.version = U8(b, 0) >> 4;
    if (s.version == 4) {
      if ((U8(b, 0) & 0x0f) != 5 || U8(b, 9) != kProtoTcp || (U8(b, 6) & 0x3f) != 0 || U8(b, 7) != 0)
        return std::nullopt;
      s.ip_len = 20;
    } else if (s.version == 6) {
      if (U8(b, 6) != kProtoTcp || b.size() < 60) return std::nullopt;
      s.ip_len = 40;
    } else {
      return std::nullopt;
    }
    s.tcp_len = static_cast<std::size_t>(U8(b, s.ip_len + 12) >> 4) * 4;
    if (s.tcp_len < 20 || s.ip_len + s.tcp_len > b.size() || s.ip_len + s.tcp_len >= held.len)
      return std::nullopt;
    s.payload = held.len - s.ip_len - s.tcp_len;
    s.seq = U32(b, s.ip_len + 4);
    s.flags = U8(b, s.ip_len + 13);
    return s;
  }

  // True when `next` continues the run whose last segment is this one and whose segments carry `size`
  // bytes: same connection and headers but for sequence number and flags, right behind it, no larger,
  // no flag but ACK and PSH, and this one full-sized and without PSH (the kernel keeps PSH only on the
  // last piece).
  bool ContinuedBy(const Segment& next, std::size_t size) const {
    if (next.version != version || next.tcp_len != tcp_len || flags != kAck || (next.flags & ~kPsh) != kAck ||
        payload != size || next.payload > size || next.seq != seq + payload)
      return false;
    const auto a = held->head, b = next.held->head;
    const std::size_t addresses = version == 4 ? 12 : 8;
    return Same(a, b, 1, 1) &&                           // traffic class / TOS
           Same(a, b, addresses, ip_len - addresses) &&  // addresses
           Same(a, b, ip_len, 4) &&                      // ports
           Same(a, b, ip_len + 8, 4) &&                  // acknowledgement
           Same(a, b, ip_len + 14, 2) &&                 // window
           Same(a, b, ip_len + 20, tcp_len - 20);        // options
  }
};

PacketWriter::PacketWriter(int fd, int mtu, std::size_t threads) : mtu_(static_cast<std::size_t>(mtu)) {
  // No thread takes a batch before the first flush, so none reads adapters_ while it fills.
  for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
    adapters_.push_back(std::make_unique<AdapterWriter>(fd, [this, i] { WakeOthers(i); }));
  filling_.resize(adapters_.size());
}

PacketWriter::~PacketWriter() {
  Stop();
}

void PacketWriter::Write(pbuf* p) {
  if (stopped_) return;
  pbuf_ref(p);
  packets_.push_back({p, std::span(static_cast<const std::byte*>(p->payload), p->len), p->tot_len});
  held_bytes_ += p->tot_len;
  gathered_bytes_ += p->tot_len;
  if (!gathering_) {
    Flush();
  } else if (held_bytes_ >= kMaxHeld) {
    Flush();
    gathering_ = true;
  }
}

void PacketWriter::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& adapter : adapters_) adapter->Stop();
  ReleaseWritten();
  for (const Held& held : packets_) pbuf_free(held.p);
  packets_.clear();
}

void PacketWriter::ReleaseWritten() {
  for (auto& adapter : adapters_) {
    for (auto& batch : adapter->TakeWritten()) {
      for (pbuf* p : batch->buffers) pbuf_free(p);
      batch->Clear();
      if (spare_.size() < kSpareBatchesPerThread * adapters_.size()) spare_.push_back(std::move(batch));
    }
  }
}

std::size_t PacketWriter::ThreadFor(const Held& held) {
  if (adapters_.size() == 1) return 0;
  const auto b = held.head;
  if (b.size() < 20) return 0;
  const int version = U8(b, 0) >> 4;
  std::size_t ip_len = 0, addresses_at = 0, addresses_len = 0;
  std::uint8_t protocol = 0;
  if (version == 4) {
    ip_len = static_cast<std::size_t>(U8(b, 0) & 0x0f) * 4;
    protocol = U8(b, 9);
    addresses_at = 12;
    addresses_len = 8;
    if ((U8(b, 6) & 0x3f) != 0 || U8(b, 7) != 0) return 0;  // a fragment: ports only in the first
  } else if (version == 6) {
    ip_len = 40;
    protocol = U8(b, 6);
    addresses_at = 8;
    addresses_len = 32;
  } else {
    return 0;
  }
  if ((protocol != kProtoTcp && protocol != kProtoUdp) || b.size() < ip_len + 14) return 0;
  std::string key(reinterpret_cast<const char*>(b.data()) + addresses_at, addresses_len);
  key.append(reinterpret_cast<const char*>(b.data()) + ip_len, 4);  // ports
  key.push_back(static_cast<char>(protocol));
  const bool ends = protocol == kProtoTcp && (U8(b, ip_len + 13) & (kFin | kRst)) != 0;
  const auto found = flow_threads_.find(key);
  if (found != flow_threads_.end()) {
    const std::size_t thread = found->second;
    if (ends) flow_threads_.erase(found);
    return thread;
  }
  const std::size_t thread = next_thread_++ % adapters_.size();
  if (!ends) {
    if (flow_threads_.size() >= kMaxFlowsTracked) flow_threads_.clear();
    flow_threads_.emplace(std::move(key), thread);
  }
  return thread;
}

void PacketWriter::StartRecord(std::size_t thread) {
  std::unique_ptr<AdapterWriter::Batch>& batch = filling_[thread];
  if (batch == nullptr) {
    if (spare_.empty()) {
      batch = std::make_unique<AdapterWriter::Batch>();
    } else {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
    batch->headers.reserve(packets_.size() * (kVnetHeaderLen + kMaxHeaders));
  }
  batch_ = batch.get();
}

void PacketWriter::Flush(bool spare_time) {
  gathering_ = false;
  ReleaseWritten();
  if (packets_.empty()) return;
  std::vector<Segment>& run = run_;
  std::size_t i = 0;
  while (i < packets_.size()) {
    StartRecord(ThreadFor(packets_[i]));
    const auto first = Segment::Of(packets_[i]);
    if (!first) {
      WritePlain(packets_[i++]);
      continue;
    }
    run.assign(1, *first);
    std::size_t payload_bytes = first->payload;
    while (i + run.size() < packets_.size() && run.size() < kMaxRunSegments) {
      const auto next = Segment::Of(packets_[i + run.size()]);
      if (!next || !run.back().ContinuedBy(*next, first->payload) ||
          first->ip_len + first->tcp_len + payload_bytes + next->payload > kMaxIpPacket)
        break;
      payload_bytes += next->payload;
      run.push_back(*next);
    }
    WriteSegments(run, payload_bytes);
    i += run.size();
  }
  packets_.clear();
  held_bytes_ = 0;
  batch_ = nullptr;
  for (std::size_t thread = 0; thread < adapters_.size(); ++thread) {
    auto& batch = filling_[thread];
    if (batch != nullptr && (spare_time || !batch->acknowledgements_only) &&
        batch->Bytes() <= kWrittenAtOnceBytes)
      (void)adapters_[thread]->WriteIfIdle(batch);
  }
  // The others first: once the woken one takes its batch, theirs are all queued.
  std::size_t first = adapters_.size();
  for (std::size_t thread = 0; thread < adapters_.size(); ++thread) {
    if (filling_[thread] == nullptr) continue;
    if (first == adapters_.size()) {
      first = thread;
    } else {
      adapters_[thread]->Submit(std::move(filling_[thread]), /*wake=*/false);
    }
  }
  if (first < adapters_.size()) adapters_[first]->Submit(std::move(filling_[first]));
}

void PacketWriter::WakeOthers(std::size_t thread) {
  for (std::size_t other = 0; other < adapters_.size(); ++other) {
    if (other != thread) adapters_[other]->WakeIfQueued();
  }
}

void PacketWriter::WritePlain(const Held& held) {
  if (!BareAcknowledgement(held.head, held.len)) batch_->acknowledgements_only = false;
  AddHeader(&kPlainHeader, kVnetHeaderLen);
  // A packet without data may be one lwIP sends again (a SYN-ACK), rewriting it in place while the
  // writing thread reads it: its bytes are copied now.
  if (held.head.size() <= kMaxHeaders) {
    AddHeader(held.head.data(), held.head.size());
  } else {
    batch_->pieces.push_back({const_cast<std::byte*>(held.head.data()), held.head.size()});
  }
  AppendData(held, held.head.size());
  EndRecord();
  batch_->buffers.push_back(held.p);
}

// One segment with the first one's headers and every payload, its checksum left for the kernel to
// finish from the pseudo-header sum in its checksum field. Past the link's segment size the kernel also
// cuts it into pieces of the first one's size (at most the link's).
void PacketWriter::WriteSegments(std::span<const Segment> run, std::size_t payload_bytes) {
  const Segment& head = run.front();
  const std::size_t headers_len = head.ip_len + head.tcp_len;
  std::array<std::byte, kMaxHeaders> headers{};
  std::memcpy(headers.data(), head.held->head.data(), headers_len);
  const std::span<std::byte> h(headers.data(), headers_len);
  const std::size_t tcp_total = head.tcp_len + payload_bytes;
  h[head.ip_len + 13] = static_cast<std::byte>(run.back().flags);  // the last piece's PSH and FIN
  std::uint32_t pseudo = 0;
  if (head.version == 4) {
    Put16(h, 2, head.ip_len + tcp_total);
    RewriteIpv4HeaderChecksum(h.first(head.ip_len));
    pseudo = ChecksumAdd(h.subspan(12, 8));
  } else {
    Put16(h, 4, tcp_total);
    pseudo = ChecksumAdd(h.subspan(8, 32));
  }
  pseudo += kProtoTcp + static_cast<std::uint32_t>(tcp_total);
  Put16(h, head.ip_len + kTcpChecksumAt, ChecksumFold(pseudo));

  virtio_net_hdr vnet{};
  vnet.flags = kVnetNeedsChecksum;
  vnet.csum_start = static_cast<std::uint16_t>(head.ip_len);
  vnet.csum_offset = kTcpChecksumAt;
  const std::size_t link_segment = mtu_ - headers_len;
  if (payload_bytes > link_segment) {
    vnet.gso_type = head.version == 4 ? kVnetGsoTcp4 : kVnetGsoTcp6;
    vnet.hdr_len = static_cast<std::uint16_t>(headers_len);
    vnet.gso_size = static_cast<std::uint16_t>(std::min(head.payload, link_segment));
  }

  batch_->acknowledgements_only = false;
  AddHeader(&vnet, kVnetHeaderLen);
  AddHeader(headers.data(), headers_len);
  for (const Segment& segment : run) AppendData(*segment.held, headers_len);
  EndRecord();
  for (const Segment& segment : run) batch_->buffers.push_back(segment.held->p);
}

// Headers live in the batch, whose room Flush reserved for every packet's.
void PacketWriter::AddHeader(const void* bytes, std::size_t len) {
  auto& storage = batch_->headers;
  const std::size_t at = storage.size();
  const auto* begin = static_cast<const std::byte*>(bytes);
  storage.insert(storage.end(), begin, begin + len);
  batch_->pieces.push_back({storage.data() + at, len});
}

// The bytes of `held` from `from` on, which lie in its first buffer or the ones chained behind it.
void PacketWriter::AppendData(const Held& held, std::size_t from) {
  if (from < held.head.size())
    batch_->pieces.push_back({const_cast<std::byte*>(held.head.data()) + from, held.head.size() - from});
  std::size_t left = held.len - std::max(from, held.head.size());
  for (const pbuf* q = held.p->next; q != nullptr && left > 0; q = q->next) {
    const std::size_t n = std::min<std::size_t>(q->len, left);
    if (n > 0) batch_->pieces.push_back({q->payload, n});
    left -= n;
  }
}

void PacketWriter::EndRecord() {
  batch_->ends.push_back(batch_->pieces.size());
}

}  // namespace zelto::tun
