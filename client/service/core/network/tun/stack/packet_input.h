// Our input routine in front of lwIP. lwIP's own IP input accepts only its netif's addresses; this one
// accepts every destination: it checks the packet, reassembles fragments, fills lwIP's current-packet
// globals the way its IP input would and hands TCP and ICMP echo to lwIP. A first SYN to a port creates
// that port's listener, so accepted pcbs carry the original destination. UDP never enters lwIP's input:
// datagrams go straight to their flow.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "client/service/core/network/tun/stack/ip_packet.h"
#include "client/service/core/network/tun/stack/reassembly.h"
#include "client/service/core/network/tun/stack/stack_context.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {

class PacketInput {
 public:
  // Bounds on what clients can make us hold. Nothing in the stack ties connections to 16 bits (lwIP's
  // pcbs come from malloc and accepted ones share their listener's port), so the bound is memory: about
  // 11 KiB per idle connection, under 3 GiB at this count. lwIP finds a segment's pcb by walking its list
  // of active pcbs, so with many connections a segment of one used rarely costs a longer walk.
  static constexpr std::size_t kMaxConnections = 256 * 1024;
  static constexpr std::size_t kMaxUdpFlows = 16384;
  // Packets from this size on go to lwIP in the buffer they were read into.
  static constexpr std::size_t kTakeBufferFrom = 16 * 1024;
  // Datagrams to this port may be answered on the spot by the flow handler (a resolver's cache hit),
  // without a flow or a trip to another thread; only these are offered, so other traffic pays nothing.
  static constexpr std::uint16_t kNameServerPort = 53;

  explicit PacketInput(std::shared_ptr<StackContext> context) : context_(std::move(context)) {}

  // Stack thread, core lock held: the packet of `len` bytes that the adapter delivered behind `vnet`
  // into `buffer`. True when lwIP took `buffer` itself (the caller's reference with it).
  bool Handle(pbuf* buffer, std::size_t len, const virtio_net_hdr& vnet);
  // Closes every listener (stack thread, core lock held).
  void CloseListeners();

 private:
  using LwipInput = void (*)(pbuf*, netif*);
  // `trusted`: the transport checksum was left partial by the kernel, so it is not checked. `buffer`:
  // the lwIP buffer `bytes` start in, which lwIP may take instead of a copy; null for other bytes. True
  // when it took it.
  bool Dispatch(const IpPacket& packet, std::span<const std::byte> bytes, bool trusted, pbuf* buffer);
  bool Feed(const IpPacket& packet, std::span<const std::byte> bytes, LwipInput input, bool trusted,
            pbuf* buffer);
  void DeliverUdp(const IpPacket& packet, std::span<const std::byte> bytes, bool trusted);
  static FlowDescription UdpFlowOf(const IpPacket& packet, std::uint16_t source_port,
                                   std::uint16_t destination_port);
  // True when the handler answered `payload` of `flow` at once; the reply has gone back to the client.
  bool AnsweredInPlace(const FlowDescription& flow, std::span<const std::byte> payload);
  bool EnsureListener(std::uint16_t port);
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);

  const std::shared_ptr<StackContext> context_;
  Reassembler reassembler_;
};

}  // namespace zelto::tun
