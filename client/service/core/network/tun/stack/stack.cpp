#include "client/service/core/network/tun/stack/stack.h"

#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include "client/service/common/async/notifier.h"
#include "client/service/common/owned.h"
#include "client/service/core/network/tun/stack/lwip_thread.h"
#include "client/service/core/network/tun/stack/network_reads.h"
#include "client/service/core/network/tun/stack/packet_input.h"
#include "client/service/core/network/tun/stack/stack_context.h"
#include "client/service/core/network/tun/stack/syn_ack.h"
#include "client/service/core/network/tun/stack/tcp_conn.h"
#include "client/service/core/network/tun/stack/udp_flow.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {

namespace {

constexpr std::size_t kBatch = 32;  // packets read before one pass under the lock
// A pass that took in at most this many packets leaves the thread time to write its own window updates
// (PacketWriter::Flush); one upload keeps to a few per pass, several keep the thread busier.
constexpr std::size_t kLightPass = 2;

// The netif's own address: lwIP's IPv4 routing needs one, and it must never be the adapter's 198.18.0.1
// (lwIP loops packets addressed to it back to itself).
constexpr std::uint32_t kNetifAddress = 0xc612fffe;  // 198.18.255.254

// lwIP takes each segment it sends from malloc, up to 64 KiB at a time, and frees it at the client's
// acknowledgement. Returning freed heap to the system at the default threshold (128 KiB) made every new
// segment fault its pages in afresh; this much free heap stays with the process instead, from the first stack
// on (an idle service keeps the default and hands what start-up freed back).
constexpr int kKeptFreeHeap = 64 * 1024 * 1024;
// Setting the threshold above also fixes glibc's mapping threshold at 128 KiB, and the connections' send
// chunks (up to TcpConn::kSendQueueBytes, allocated by the network threads, freed here) would each be
// mapped, faulted in page by page and unmapped again. Blocks up to this size come from the heap.
constexpr int kLargestHeapBlock = 1024 * 1024;

err_t WritePacket(netif* nif, pbuf* p) {
  auto* context = static_cast<StackContext*>(nif->state);
  // lwIP builds a segment's headers in its first buffer, and builds them anew for a retransmission.
  AdjustSynAck(std::span(static_cast<std::byte*>(p->payload), p->len),
               static_cast<std::size_t>(context->mtu));
  context->writer.Write(p);
  return ERR_OK;
}

err_t Output4(netif* nif, pbuf* p, const ip4_addr_t* /*next_hop*/) {
  return WritePacket(nif, p);
}
err_t Output6(netif* nif, pbuf* p, const ip6_addr_t* /*next_hop*/) {
  return WritePacket(nif, p);
}

err_t InitNetif(netif* nif) {
  nif->name[0] = 'z';
  nif->name[1] = 't';
  nif->mtu = kSegmentMtu;
  nif->mtu6 = kSegmentMtu;
  nif->output = &Output4;
  nif->output_ip6 = &Output6;
  nif->flags = 0;  // no ARP, broadcast or MLD: nothing but replies ever leaves
  return ERR_OK;
}

}  // namespace

Stack::Stack(std::shared_ptr<StackContext> context)
    : context_(std::move(context)),
      input_(std::make_unique<PacketInput>(context_)),
      network_reads_(std::make_shared<NetworkReads>(context_, *input_)) {}

common::Result<std::unique_ptr<Stack>> Stack::Create(int device_fd, Options options) {
  // lwIP's timers run on its thread: a stack without one would never retransmit.
  (void)common::Owned<LwipThread>::Get();
  mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
  mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
  auto context = std::make_shared<StackContext>(std::move(options.executor), std::move(options.handler),
                                                device_fd, options.mtu);
  context->logger = std::move(options.logger);
  std::unique_ptr<Stack> stack(new Stack(context));
  {
    CoreLock lock;
    ip4_addr_t address, mask, gateway;
    ip4_addr_set_u32(&address, lwip_htonl(kNetifAddress));
    ip4_addr_set_u32(&mask, 0xffffffff);
    ip4_addr_set_zero(&gateway);
    if (netif_add(&context->nif, &address, &mask, &gateway, context.get(), &InitNetif, &tcpip_input) ==
        nullptr) {
      return common::Error("add the stack's network interface");
    }
    context->netif_added = true;
    netif_set_default(&context->nif);
    netif_set_link_up(&context->nif);
    netif_set_up(&context->nif);
    context->udp_sender = udp_new_ip_type(IPADDR_TYPE_ANY);
    if (context->udp_sender == nullptr) {
      stack->Teardown();
      return common::Error("create the stack's UDP sender");
    }
  }
  stack->thread_ = std::thread([raw = stack.get()] {
    pthread_setname_np(pthread_self(), "tcpip-stack");
    raw->Run();
  });
  return stack;
}

Stack::~Stack() {
  Destroy();
}

void Stack::Destroy() {
  if (!thread_.joinable()) return;
  network_reads_->Stop();
  context_->commands.Post([this] {
    Teardown();
    stopping_ = true;
  });
  thread_.join();
  CoreLock lock;
  if (!torn_down_) Teardown();  // the thread ended early (a failed poll)
  context_->writer.Stop();
}

void Stack::Run() {
  // The adapter is read straight into lwIP's buffers, so a large segment reaches lwIP without a copy.
  std::array<pbuf*, kBatch> slots{};
  std::array<std::size_t, kBatch> lengths{};
  std::array<virtio_net_hdr, kBatch> headers{};
  const auto refill = [&slots] {
    for (pbuf*& slot : slots) {
      if (slot == nullptr) slot = pbuf_alloc(PBUF_RAW, kMaxAdapterPacket, PBUF_RAM);
    }
  };
  const auto release = [&slots] {
    CoreLock lock;
    for (pbuf*& slot : slots) {
      if (slot != nullptr) pbuf_free(std::exchange(slot, nullptr));
    }
  };
  {
    CoreLock lock;
    refill();
  }
  std::array<pollfd, 2> fds{{{context_->fd, POLLIN, 0}, {context_->commands.EventFd(), POLLIN, 0}}};
  bool adapter_failed = false;
  while (!stopping_) {
    // The adapter is polled only while this thread has it; the network thread may read it meanwhile.
    context_->pass.Sleeping();
    network_reads_->Sleeping();
    fds[0].fd = !adapter_failed && network_reads_->StackThreadReads() ? context_->fd : -1;
    const int polled = ::poll(fds.data(), fds.size(), -1);
    context_->pass.Woke();
    if (polled < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) adapter_failed = true;  // keep serving commands
    // Read only when the adapter has packets: a pass for commands alone spends no read on it.
    const bool readable = fds[0].fd >= 0 && !adapter_failed && (fds[0].revents & POLLIN) != 0;
    std::size_t count = 0;
    while (readable && count < kBatch && slots[count] != nullptr) {
      const std::optional<std::size_t> read = ReadAdapterPacket(context_->fd, slots[count], headers[count]);
      if (!read) break;
      if (*read > 0) lengths[count++] = *read;
    }
    // Cleared before taking, so a post after the take wakes the next poll; a wake-up left over from a
    // post the take already saw only costs an empty pass.
    if ((fds[1].revents & POLLIN) != 0) context_->commands.ClearWakeUp();
    auto commands = context_->commands.Take();
    common::RingBatch rings;  // rung after the lock is released
    CoreLock lock;
    context_->writer.Gather();
    for (std::size_t i = 0; i < count; ++i) {
      if (input_->Handle(slots[i], lengths[i], headers[i])) slots[i] = nullptr;
    }
    for (auto& command : commands) command();
    const std::size_t bytes_out = context_->writer.GatheredBytes();
    context_->writer.Flush(/*spare_time=*/count <= kLightPass);
    refill();
    network_reads_->AfterStackPass(count, bytes_out);
  }
  context_->pass.Stopped();
  release();
}

void Stack::Teardown() {
  torn_down_ = true;
  context_->commands.Close();
  const auto connections = std::move(context_->connections);
  context_->connections.clear();
  for (const auto& [raw, conn] : connections) conn->Kill();
  // Pcbs we already closed live on in lwIP's lists (closing states, TIME_WAIT); a later stack must not
  // meet them.
  while (tcp_active_pcbs != nullptr) tcp_abort(tcp_active_pcbs);
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  input_->CloseListeners();
  const auto flows = std::move(context_->flows);
  context_->flows.clear();
  for (const auto& [key, flow] : flows) flow->Kill();
  if (context_->udp_sender != nullptr) udp_remove(std::exchange(context_->udp_sender, nullptr));
  if (context_->netif_added) netif_remove(&context_->nif);
  context_->netif_added = false;
}

}  // namespace zelto::tun
