// State the stack thread shares with its connections and flows. Everything below `commands` belongs
// to the stack's passes and is touched only under lwIP's core lock; the connections and flows reach it
// through commands, which the stack thread runs, or a pass of their own while it sleeps (RunInPlace).
#pragma once

#include <algorithm>
#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "client/service/common/async/notifier.h"
#include "client/service/core/network/tun/stack/command_queue.h"
#include "client/service/core/network/tun/stack/flow.h"
#include "client/service/core/network/tun/stack/lwip.h"
#include "client/service/core/network/tun/stack/packet_writer.h"
#include "client/service/core/network/tun/stack/stack_pass.h"
#include "client/service/log/log.h"

namespace zelto::tun {

// lwIP's netif passes TCP segments of up to 64 KiB, which the writer hands to the adapter for the
// kernel to cut at the link MTU: one pass through lwIP, the writer and the kernel per 64 KiB instead of
// per link-sized segment.
inline constexpr u16_t kSegmentMtu = 0xffff;

// Threads writing the stack's packets into the adapter, each running the kernel's receive work for
// its share of the connections: half the cores, at most four.
inline std::size_t AdapterWriterThreads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
}

// A UDP flow's identity: version, source address and port, destination address and port.
using UdpFlowKey =
    std::tuple<int, std::array<std::uint8_t, 16>, std::uint16_t, std::array<std::uint8_t, 16>, std::uint16_t>;

struct StackContext {
  StackContext(boost::asio::any_io_executor executor_, std::shared_ptr<FlowHandler> handler_, int fd_,
               int mtu_)
      : executor(std::move(executor_)),
        handler(std::move(handler_)),
        fd(fd_),
        mtu(mtu_),
        writer(fd_, mtu_, AdapterWriterThreads()) {}

  CommandQueue commands;
  const boost::asio::any_io_executor executor;
  const std::shared_ptr<FlowHandler> handler;
  const int fd;
  const int mtu;                             // the link's
  std::shared_ptr<log::StackLogger> logger;  // may be empty

  // Core lock.
  PacketWriter writer;

  // Whether the stack thread sleeps, for RunInPlace.
  StackPass pass;
  // Any thread but the stack thread's, holding no core lock: runs `work` under the core lock in a pass of
  // its own, the writer's gathering and flush around it and wake-ups rung once the lock is let go, when
  // the stack thread sleeps (stack_pass.h); false, with nothing run, when it does not.
  template <class Work>
  bool RunInPlace(Work work) {
    // Never nested: the core lock is not recursive.
    static thread_local bool in_pass = false;
    if (in_pass || !pass.Borrow()) return false;
    {
      in_pass = true;
      common::RingBatch rings;
      CoreLock lock;
      writer.Gather();
      work();
      // A light pass, as the stack thread's with few packets: small batches leave from here.
      writer.Flush(/*spare_time=*/true);
      in_pass = false;
    }
    pass.GiveBack();
    return true;
  }

  // Core lock. Runs `send` with the link MTU on the netif, so lwIP cuts the datagrams and ICMP replies
  // it sends into fragments that fit the link.
  template <class Send>
  void AtLinkMtu(Send send) {
    nif.mtu = nif.mtu6 = static_cast<u16_t>(mtu);
    send();
    nif.mtu = nif.mtu6 = kSegmentMtu;
  }

  // Stack thread, core lock.
  struct netif nif {};
  bool netif_added = false;
  udp_pcb* udp_sender = nullptr;
  std::unordered_map<std::uint16_t, tcp_pcb*> listeners;
  std::unordered_map<const TcpConn*, std::shared_ptr<TcpConn>> connections;
  std::map<UdpFlowKey, std::shared_ptr<UdpFlow>> flows;
};

}  // namespace zelto::tun
