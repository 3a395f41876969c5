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

#include "client/service/core/network/tun/ip_packet.h"
#include "client/service/core/network/tun/reassembly.h"
#include "client/service/core/network/tun/stack_context.h"
#include "client/service/core/network/tun/vnet_header.h"

namespace zelto::tun {

class PacketInput {
 public:
  // Bounds on what clients can make us hold.
  static constexpr std::size_t kMaxConnections = 65536;
  static constexpr std::size_t kMaxUdpFlows = 16384;

  explicit PacketInput(std::shared_ptr<StackContext> context) : context_(std::move(context)) {}

  // Stack thread, core lock held: `packet` as the adapter delivered it behind `vnet`.
  void Handle(std::span<std::byte> packet, const virtio_net_hdr& vnet);
  // Closes every listener (stack thread, core lock held).
  void CloseListeners();

 private:
  using LwipInput = void (*)(pbuf*, netif*);
  // `trusted`: the transport checksum was left partial by the kernel, so it is not checked.
  void Dispatch(const IpPacket& packet, std::span<const std::byte> bytes, bool trusted);
  void Feed(const IpPacket& packet, std::span<const std::byte> bytes, LwipInput input, bool trusted);
  void DeliverUdp(const IpPacket& packet, std::span<const std::byte> bytes, bool trusted);
  bool EnsureListener(std::uint16_t port);
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err);

  const std::shared_ptr<StackContext> context_;
  Reassembler reassembler_;
};

}  // namespace zelto::tun
