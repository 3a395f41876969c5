#include "client/service/core/network/tun/stack/packet_input.h"

#include <boost/asio/post.hpp>
#include <optional>

#include "client/service/core/network/tun/stack/lwip_addr.h"
#include "client/service/core/network/tun/stack/lwip_checksum.h"
#include "client/service/core/network/tun/stack/tcp_conn.h"
#include "client/service/core/network/tun/stack/udp_flow.h"

namespace zelto::tun {

namespace {

constexpr std::uint8_t kTcpSyn = 0x02, kTcpAck = 0x10;
constexpr std::uint8_t kIcmpEchoRequest = 8, kIcmp6EchoRequest = 128;

std::uint16_t Port(std::span<const std::byte> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned>(bytes[at]) << 8 |
                                    static_cast<unsigned>(bytes[at + 1]));
}

// True when the kernel left the packet's TCP or UDP checksum partial, where the transport header has
// it: the packet never left this machine (lwip_checksum.h).
bool LeftPartial(const IpPacket& packet, const virtio_net_hdr& vnet) {
  if ((vnet.flags & kVnetNeedsChecksum) == 0 || vnet.csum_start != packet.header_len) return false;
  const std::size_t transport_len = packet.total_len - packet.header_len;
  return (packet.protocol == kProtoTcp && vnet.csum_offset == 16 && transport_len >= 20) ||
         (packet.protocol == kProtoUdp && vnet.csum_offset == 6 && transport_len >= 8);
}

// A client reuses its source port as soon as its own side is closed, while lwIP may still hold the old
// connection in TIME_WAIT (2 x 60 s). lwIP answers such a SYN with the old connection's acknowledgement
// (or a reset) and ignores the client's reset, so the new connection would hang. As Linux does for a new
// SYN (RFC 6191), the old state goes and the SYN reaches the listener. Core lock.
void EndTimeWaitFor(const IpPacket& packet, std::uint16_t source_port, std::uint16_t destination_port) {
  const ip_addr_t client = ToLwip(FromHeaderBytes(packet.version, packet.source));
  const ip_addr_t original = ToLwip(FromHeaderBytes(packet.version, packet.destination));
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->remote_port == source_port && pcb->local_port == destination_port &&
        ip_addr_cmp_zoneless(&pcb->remote_ip, &client) && ip_addr_cmp_zoneless(&pcb->local_ip, &original)) {
      tcp_abort(pcb);  // in TIME_WAIT: unlinked and freed, nothing sent
      return;
    }
  }
}

void ResetCurrentPacket() {
  ip_data.current_netif = nullptr;
  ip_data.current_input_netif = nullptr;
  ip_data.current_ip4_header = nullptr;
  ip_data.current_ip6_header = nullptr;
  ip_data.current_ip_header_tot_len = 0;
  ip_addr_set_zero(&ip_data.current_iphdr_src);
  ip_addr_set_zero(&ip_data.current_iphdr_dest);
}

}  // namespace

bool PacketInput::Handle(pbuf* buffer, std::size_t len, const virtio_net_hdr& vnet) {
  const std::span packet(static_cast<std::byte*>(buffer->payload), len);
  const auto parsed = ParseIpPacket(packet);
  if (!parsed || IsDroppedAddressing(*parsed)) return false;
  if (!parsed->fragment && LeftPartial(*parsed, vnet))
    return Dispatch(*parsed, packet.first(parsed->total_len), /*trusted=*/true, buffer);
  if (!FinishChecksum(vnet, packet)) return false;
  if (!parsed->fragment) return Dispatch(*parsed, packet.first(parsed->total_len), /*trusted=*/false, buffer);
  const auto whole = reassembler_.Add(*parsed, packet, std::chrono::steady_clock::now());
  if (!whole) return false;
  const auto reparsed = ParseIpPacket(*whole);
  if (reparsed && !reparsed->fragment) Dispatch(*reparsed, *whole, /*trusted=*/false, nullptr);
  return false;
}

bool PacketInput::Dispatch(const IpPacket& packet, std::span<const std::byte> bytes, bool trusted,
                           pbuf* buffer) {
  const std::size_t transport_len = packet.total_len - packet.header_len;
  switch (packet.protocol) {
    case kProtoTcp: {
      if (transport_len < 20) return false;
      const auto flags = static_cast<std::uint8_t>(bytes[packet.header_len + 13]);
      if ((flags & kTcpSyn) != 0 && (flags & kTcpAck) == 0) {
        // Checked here too, so a corrupt SYN neither leaves a listener behind nor ends an old connection.
        if (!trusted && !TransportChecksumValid(packet, bytes)) return false;
        const std::uint16_t destination_port = Port(bytes, packet.header_len + 2);
        EndTimeWaitFor(packet, Port(bytes, packet.header_len), destination_port);
        if (!EnsureListener(destination_port)) return false;
      }
      return Feed(packet, bytes, &tcp_input, trusted, buffer);
    }
    case kProtoUdp:
      DeliverUdp(packet, bytes, trusted);
      return false;
    case kProtoIcmp:
      if (packet.version == 4 && transport_len > 0 &&
          static_cast<std::uint8_t>(bytes[packet.header_len]) == kIcmpEchoRequest) {
        context_->AtLinkMtu([&] { Feed(packet, bytes, &icmp_input, /*trusted=*/false, nullptr); });
      }
      return false;
    case kProtoIcmp6:
      if (packet.version == 6 && transport_len > 0 &&
          static_cast<std::uint8_t>(bytes[packet.header_len]) == kIcmp6EchoRequest) {
        context_->AtLinkMtu([&] { Feed(packet, bytes, &icmp6_input, /*trusted=*/false, nullptr); });
      }
      return false;
    default:
      return false;
  }
}

bool PacketInput::Feed(const IpPacket& packet, std::span<const std::byte> bytes, LwipInput input,
                       bool trusted, pbuf* buffer) {
  netif* nif = &context_->nif;
  // A large segment goes to lwIP in the buffer it was read into; a small one in a buffer of its size, so
  // what lwIP holds on to stays in proportion.
  const bool take_buffer = buffer != nullptr && bytes.size() >= kTakeBufferFrom;
  pbuf* p = buffer;
  if (take_buffer) {
    pbuf_realloc(p, static_cast<u16_t>(bytes.size()));
  } else {
    p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(bytes.size()), PBUF_RAM);
    if (p == nullptr) return false;
    pbuf_take(p, bytes.data(), static_cast<u16_t>(bytes.size()));
  }
  ip_data.current_netif = nif;
  ip_data.current_input_netif = nif;
  if (packet.version == 4) {
    const auto* header = static_cast<const ip_hdr*>(p->payload);
    ip_data.current_ip4_header = header;
    ip_data.current_ip6_header = nullptr;
    ip_addr_copy_from_ip4(ip_data.current_iphdr_src, header->src);
    ip_addr_copy_from_ip4(ip_data.current_iphdr_dest, header->dest);
  } else {
    auto* header = static_cast<ip6_hdr*>(p->payload);
    ip_data.current_ip4_header = nullptr;
    ip_data.current_ip6_header = header;
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_src, header->src);
    ip_addr_copy_from_ip6_packed(ip_data.current_iphdr_dest, header->dest);
    ip6_addr_assign_zone(ip_2_ip6(&ip_data.current_iphdr_src), IP6_UNKNOWN, nif);
    ip6_addr_assign_zone(ip_2_ip6(&ip_data.current_iphdr_dest), IP6_UNKNOWN, nif);
  }
  ip_data.current_ip_header_tot_len = static_cast<u16_t>(packet.header_len);
  // The IP header stays in front of the payload: lwIP reaches back to it for ICMP replies.
  pbuf_remove_header(p, packet.header_len);
  std::optional<TrustedSegment> trust;
  if (trusted) trust.emplace(packet, std::span(static_cast<const std::byte*>(p->payload), p->len));
  input(p, nif);
  trust.reset();
  ResetCurrentPacket();
  return take_buffer;
}

void PacketInput::DeliverUdp(const IpPacket& packet, std::span<const std::byte> bytes, bool trusted) {
  if (!trusted && !TransportChecksumValid(packet, bytes)) return;
  const auto udp = bytes.subspan(packet.header_len);
  const std::uint16_t source_port = Port(udp, 0);
  const std::uint16_t destination_port = Port(udp, 2);
  const std::size_t udp_len = Port(udp, 4);
  if (udp_len < 8 || udp_len > udp.size()) return;  // checked with the checksum too, but not when trusted
  const std::span<const std::byte> payload = udp.subspan(8, udp_len - 8);
  if (destination_port == kNameServerPort &&
      AnsweredInPlace(UdpFlowOf(packet, source_port, destination_port), payload))
    return;
  UdpFlowKey key{packet.version, packet.source, source_port, packet.destination, destination_port};
  auto it = context_->flows.find(key);
  if (it != context_->flows.end() && it->second->IsClosed()) {  // closed, not yet forgotten
    context_->flows.erase(it);
    it = context_->flows.end();
  }
  if (it == context_->flows.end()) {
    if (context_->flows.size() >= kMaxUdpFlows) return;
    auto created = std::make_shared<UdpFlow>(context_, key, UdpFlowOf(packet, source_port, destination_port));
    it = context_->flows.emplace(std::move(key), created).first;
    boost::asio::post(context_->executor,
                      [handler = context_->handler, created] { handler->HandleUdp(created); });
  }
  it->second->Deliver(payload);
}

FlowDescription PacketInput::UdpFlowOf(const IpPacket& packet, std::uint16_t source_port,
                                       std::uint16_t destination_port) {
  FlowDescription flow;
  flow.network = Network::kUdp;
  flow.source = FromHeaderBytes(packet.version, packet.source);
  flow.source_port = source_port;
  flow.destination = FromHeaderBytes(packet.version, packet.destination);
  flow.destination_port = destination_port;
  return flow;
}

bool PacketInput::AnsweredInPlace(const FlowDescription& flow, std::span<const std::byte> payload) {
  std::optional<std::vector<std::byte>> reply = context_->handler->AnswerUdpInPlace(flow, payload);
  if (!reply) return false;
  SendToUdpClient(*context_, flow, *reply);
  return true;
}

bool PacketInput::EnsureListener(std::uint16_t port) {
  if (context_->listeners.contains(port)) return true;
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_ANY);
  if (pcb == nullptr) return false;
  // Accepted pcbs share the port; without this a listener cannot come back while they live.
  ip_set_option(pcb, SOF_REUSEADDR);
  if (tcp_bind(pcb, IP_ANY_TYPE, port) != ERR_OK) {
    tcp_close(pcb);
    return false;
  }
  tcp_pcb* listener = tcp_listen(pcb);
  if (listener == nullptr) {
    tcp_close(pcb);
    return false;
  }
  tcp_arg(listener, this);
  tcp_accept(listener, &PacketInput::OnAccept);
  context_->listeners.emplace(port, listener);
  return true;
}

void PacketInput::CloseListeners() {
  for (const auto& [port, listener] : context_->listeners) tcp_close(listener);
  context_->listeners.clear();
}

err_t PacketInput::OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  auto& context = static_cast<PacketInput*>(arg)->context_;
  if (context->connections.size() >= kMaxConnections) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  FlowDescription flow;
  flow.network = Network::kTcp;
  flow.source = ToAsio(pcb->remote_ip);
  flow.source_port = pcb->remote_port;
  flow.destination = ToAsio(pcb->local_ip);
  flow.destination_port = pcb->local_port;
  auto conn = std::make_shared<TcpConn>(context, pcb, std::move(flow));
  conn->Attach();
  context->connections.emplace(conn.get(), conn);
  boost::asio::post(context->executor, [handler = context->handler, conn] { handler->HandleTcp(conn); });
  return ERR_OK;
}

}  // namespace zelto::tun
