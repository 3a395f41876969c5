#include "client/service/core/network/tun/stack/syn_ack.h"

#include <algorithm>
#include <cstring>

#include "client/service/core/network/tun/stack/ip_packet.h"
#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {

namespace {

constexpr std::uint8_t kSynAck = 0x12;
constexpr std::uint8_t kOptionEnd = 0, kOptionNop = 1, kOptionMss = 2, kOptionWindowScale = 3;
constexpr std::size_t kTcpHeaderLen = 20;

std::uint16_t U16(std::span<const std::byte> b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(b[at]) << 8 | static_cast<unsigned>(b[at + 1]));
}

// Sets the 16-bit word at the even offset `at` of the TCP segment `tcp` and updates its checksum
// (RFC 1624: HC' = ~(~HC + ~m + m')).
void ReplaceWord(std::span<std::byte> tcp, std::size_t at, std::uint16_t value) {
  const std::uint16_t old_value = U16(tcp, at);
  const std::uint32_t sum = static_cast<std::uint16_t>(~U16(tcp, 16)) +
                            static_cast<std::uint32_t>(static_cast<std::uint16_t>(~old_value)) + value;
  const auto checksum = static_cast<std::uint16_t>(~ChecksumFold(sum));
  tcp[at] = static_cast<std::byte>(value >> 8);
  tcp[at + 1] = static_cast<std::byte>(value & 0xff);
  tcp[16] = static_cast<std::byte>(checksum >> 8);
  tcp[17] = static_cast<std::byte>(checksum & 0xff);
}

// Where the data of the option `kind` of length `len` starts among the segment's options; 0 when it
// has none.
std::size_t FindOption(std::span<const std::byte> tcp, std::size_t tcp_len, std::uint8_t kind,
                       std::size_t len) {
  for (std::size_t at = kTcpHeaderLen; at < tcp_len;) {
    const auto this_kind = static_cast<std::uint8_t>(tcp[at]);
    if (this_kind == kOptionEnd) return 0;
    if (this_kind == kOptionNop) {
      ++at;
      continue;
    }
    if (at + 1 >= tcp_len) return 0;
    const auto this_len = static_cast<std::size_t>(tcp[at + 1]);
    if (this_len < 2 || at + this_len > tcp_len) return 0;
    if (this_kind == kind && this_len == len) return at + 2;
    at += this_len;
  }
  return 0;
}

bool SameAddress(const ip_addr_t& address, int version, const std::array<std::uint8_t, 16>& bytes) {
  if (version == 4)
    return IP_IS_V4_VAL(address) && std::memcmp(&ip_2_ip4(&address)->addr, bytes.data(), 4) == 0;
  return IP_IS_V6_VAL(address) && std::memcmp(ip_2_ip6(&address)->addr, bytes.data(), 16) == 0;
}

// The pcb a SYN-ACK from the packet's source to its destination answers for, when it scales windows.
tcp_pcb* WaitingPcb(const IpPacket& packet, std::uint16_t local_port, std::uint16_t remote_port) {
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->state == SYN_RCVD && pcb->local_port == local_port && pcb->remote_port == remote_port &&
        (pcb->flags & TF_WND_SCALE) != 0 && SameAddress(pcb->local_ip, packet.version, packet.source) &&
        SameAddress(pcb->remote_ip, packet.version, packet.destination)) {
      return pcb;
    }
  }
  return nullptr;
}

}  // namespace

void AdjustSynAck(std::span<std::byte> packet, std::size_t link_mtu) {
  // The cheap refusal first: this sees every packet the stack sends, and only a whole SYN-ACK (no data,
  // so all of it in lwIP's first buffer) gets past it.
  const int version = packet.empty() ? 0 : static_cast<int>(static_cast<std::uint8_t>(packet[0]) >> 4);
  const std::size_t flags_at = (version == 4 ? 20 : 40) + 13;
  if ((version != 4 && version != 6) || packet.size() <= flags_at ||
      static_cast<std::uint8_t>(packet[flags_at]) != kSynAck)
    return;
  const auto parsed = ParseIpPacket(packet);
  if (!parsed || parsed->fragment || parsed->protocol != kProtoTcp ||
      parsed->total_len < parsed->header_len + kTcpHeaderLen)
    return;
  const auto tcp = packet.subspan(parsed->header_len, parsed->total_len - parsed->header_len);
  const std::size_t tcp_len = static_cast<std::size_t>(static_cast<std::uint8_t>(tcp[12]) >> 4) * 4;
  if (tcp_len < kTcpHeaderLen || tcp_len > tcp.size()) return;

  const std::size_t link_mss = link_mtu - parsed->header_len - kTcpHeaderLen;
  if (const std::size_t mss_at = FindOption(tcp, tcp_len, kOptionMss, 4); mss_at != 0 && mss_at % 2 == 0)
    ReplaceWord(tcp, mss_at, static_cast<std::uint16_t>(std::min<std::size_t>(U16(tcp, mss_at), link_mss)));

  const std::size_t shift_at = FindOption(tcp, tcp_len, kOptionWindowScale, 3);
  if (shift_at == 0) return;
  tcp_pcb* pcb = WaitingPcb(*parsed, U16(tcp, 0), U16(tcp, 2));
  if (pcb == nullptr) return;
  pcb->rcv_scale = kReceiveWindowShift;
  const std::size_t word_at = shift_at & ~std::size_t{1};
  std::array<std::byte, 2> word{tcp[word_at], tcp[word_at + 1]};
  word[shift_at - word_at] = static_cast<std::byte>(kReceiveWindowShift);
  ReplaceWord(tcp, word_at, U16(word, 0));
}

}  // namespace zelto::tun
