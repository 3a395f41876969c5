/*
 * Carries one UDP flow's datagrams both ways, with one mutex guarding two bounded queues and the
 * closed state. Deliver fills the inbound queue and rings `readable_`; Receive waits on that
 * wakeup and pops one datagram per call. Send fills the outbound queue and posts at most one
 * RunSends pass at a time to the stack's command queue, which hands the batch to lwIP through
 * SendToUdpClient. Close and Kill mark the flow closed and wake a waiting Receive. Close also
 * posts Forget, which removes the flow from the stack's table.
 */
#include "client/service/core/network/tun/stack/udp_flow.h"

#include "client/service/common/net_errors.h"
#include "client/service/core/network/tun/stack/lwip_addr.h"

namespace zelto::tun {

namespace asio = boost::asio;

// `readable_` is built from `context_->executor`, so `context_` must stay declared ahead of it for
// the initialiser to see a set pointer.
UdpFlow::UdpFlow(std::shared_ptr<StackContext> context, UdpFlowKey key, FlowDescription flow)
    : context_(std::move(context)),
      key_(std::move(key)),
      flow_(std::move(flow)),
      readable_(context_->executor) {}

asio::awaitable<common::Result<std::vector<std::byte>>> UdpFlow::Receive(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  // WaitFor runs the lambda under `mu_` whenever `readable_` rings; nullopt means keep waiting.
  // `closed_` is checked before the queue, so a closed flow fails even while datagrams are still
  // queued.
  auto received = co_await common::WaitFor(readable_, deadline,
                                           [this]() -> std::optional<common::Result<std::vector<std::byte>>> {
                                             std::lock_guard lock(mu_);
                                             if (closed_) return common::Error("use of closed flow");
                                             if (inbound_.empty()) return std::nullopt;
                                             std::vector<std::byte> datagram = std::move(inbound_.front());
                                             inbound_.pop_front();
                                             return datagram;
                                           });
  // An empty `received` means the deadline passed before the lambda produced a value.
  if (!received) co_return common::DeadlineExceeded();
  co_return std::move(*received);
}

void UdpFlow::Send(std::span<const std::byte> datagram) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || outbound_.size() >= kQueueDatagrams) return;
    outbound_.emplace_back(datagram.begin(), datagram.end());
    // `scheduled_` allows one posted pass per batch: three Sends before the stack thread runs post
    // once, and that pass sends all three.
    if (scheduled_) return;
    scheduled_ = true;
  }
  // The captured shared pointer keeps the flow alive until the posted pass runs; posting happens
  // after the lock is released.
  context_->commands.Post([self = shared_from_this()] { self->RunSends(); });
}

void UdpFlow::Close() {
  {
    std::lock_guard lock(mu_);
    // A repeated Close returns here, so Forget is posted only once.
    if (closed_) return;
    closed_ = true;
  }
  readable_.Ring();
  // Forget runs as a posted command, so the flow table is changed only where posted commands run.
  context_->commands.Post([self = shared_from_this()] { self->Forget(); });
}

void UdpFlow::Deliver(std::span<const std::byte> payload) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || inbound_.size() >= kQueueDatagrams) return;
    inbound_.emplace_back(payload.begin(), payload.end());
  }
  readable_.Ring();
}

// Unlike Close, this drops queued outbound datagrams, posts no Forget, and sets `closed_` even if
// it is already set.
void UdpFlow::Kill() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    outbound_.clear();
  }
  readable_.Ring();
}

bool UdpFlow::IsClosed() {
  std::lock_guard lock(mu_);
  return closed_;
}

void UdpFlow::Forget() {
  auto it = context_->flows.find(key_);
  // The identity check keeps a late Forget from erasing a newer flow that has taken the same key.
  if (it != context_->flows.end() && it->second.get() == this) context_->flows.erase(it);
}

void UdpFlow::RunSends() {
  std::deque<std::vector<std::byte>> sending;
  {
    std::lock_guard lock(mu_);
    // `scheduled_` is cleared in the same locked step as the swap, so a Send arriving during the
    // loop below posts a fresh pass instead of leaving its datagram unsent.
    scheduled_ = false;
    sending.swap(outbound_);
  }
  for (const auto& datagram : sending) SendToUdpClient(*context_, flow_, datagram);
}

void SendToUdpClient(StackContext& context, const FlowDescription& flow,
                     std::span<const std::byte> datagram) {
  // The UDP length field is 16 bits and includes the 8-byte header, so payloads above 65527 bytes
  // are dropped, as is everything when there is no sender.
  if (context.udp_sender == nullptr || datagram.size() > 0xffff - 8) return;
  const ip_addr_t from = ToLwip(flow.destination);
  const ip_addr_t to = ToLwip(flow.source);
  const auto len = static_cast<u16_t>(datagram.size());
  // Large datagrams get a separate header pbuf: the headroom of PBUF_TRANSPORT would pass 64 KiB.
  const pbuf_layer layer = datagram.size() + PBUF_TRANSPORT < 0xffff ? PBUF_TRANSPORT : PBUF_RAW;
  pbuf* p = pbuf_alloc(layer, len, PBUF_RAM);
  // A failed allocation drops the datagram without reporting it.
  if (p == nullptr) return;
  pbuf_take(p, datagram.data(), len);
  // The shared sender pcb is re-pointed at each call so the reply leaves from the flow's
  // destination port.
  context.udp_sender->local_port = flow.destination_port;
  context.AtLinkMtu(
      [&] { udp_sendto_if_src(context.udp_sender, p, &to, flow.source_port, &context.nif, &from); });
  // udp_sendto_if_src does not take the pbuf, so it is released here after the send.
  pbuf_free(p);
}

}  // namespace zelto::tun
