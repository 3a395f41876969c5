// Writes the stack's outgoing packets to the adapter, each behind its virtio-net header. While the stack
// thread gathers (one pass of its loop), packets wait, and each run of consecutive segments of one TCP
// connection leaves as one segment of up to 64 KiB that the kernel splits where needed: one write and
// one pass through the kernel's receive path per run instead of per packet. A TCP segment larger than
// the link's MTU leaves the same way, for the kernel to cut at the link's segment size.
//
// Only ever called under lwIP's core lock, which also orders gathering against lwIP's own thread.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <span>
#include <vector>

#include "client/service/core/network/tun/lwip.h"

namespace zelto::tun {

class PacketWriter {
 public:
  // `mtu`: the link's.
  PacketWriter(int fd, int mtu) : fd_(fd), mtu_(static_cast<std::size_t>(mtu)) {}

  void Write(const pbuf* p);
  // Holds later writes until Flush.
  void Gather() { gathering_ = true; }
  // Writes what was held and stops holding.
  void Flush();

 private:
  struct Held {
    std::size_t offset = 0;
    std::size_t len = 0;
  };
  std::span<const std::byte> HeldBytes(const Held& held) const {
    return std::span(held_).subspan(held.offset, held.len);
  }
  void WriteSingle(std::span<const std::byte> packet);
  void WriteRun(std::size_t first, std::size_t end, std::size_t payload_bytes);
  void WriteVector(std::vector<iovec>& parts);

  const int fd_;
  const std::size_t mtu_;
  bool gathering_ = false;
  std::vector<std::byte> held_;
  std::vector<Held> packets_;
  std::vector<iovec> parts_;
};

}  // namespace zelto::tun
