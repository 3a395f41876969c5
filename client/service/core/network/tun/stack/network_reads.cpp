#include "client/service/core/network/tun/stack/network_reads.h"

#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cerrno>
#include <cstring>
#include <future>
#include <utility>

#include "client/service/core/network/tun/stack/packet_input.h"
#include "client/service/core/network/tun/stack/stack_context.h"
#include "client/service/core/network/tun/stack/stack_pass.h"
#include "client/service/log/log.h"

namespace zelto::tun {

namespace asio = boost::asio;

namespace {

// Drains of the network side in a row that came close behind the one before: a transfer, not requests.
constexpr int kDenseDrains = 2;
// Reads of one drain, short ones included.
constexpr int kMaxReadsPerDrain = 8;
// How long Stop waits for the executor to close the network side's descriptor.
constexpr auto kStopWait = std::chrono::seconds(2);

}  // namespace

std::optional<std::size_t> ReadAdapterPacket(int fd, pbuf* slot, virtio_net_hdr& header) {
  std::array<iovec, 2> parts{{{&header, kVnetHeaderLen}, {slot->payload, kMaxAdapterPacket}}};
  const ssize_t n = ::readv(fd, parts.data(), static_cast<int>(parts.size()));
  if (n <= 0) return std::nullopt;
  if (static_cast<std::size_t>(n) <= kVnetHeaderLen) return 0;
  return static_cast<std::size_t>(n) - kVnetHeaderLen;
}

NetworkReads::NetworkReads(std::shared_ptr<StackContext> context, PacketInput& input)
    : context_(std::move(context)), input_(input), strand_(asio::make_strand(context_->executor)) {}

NetworkReads::~NetworkReads() {
  // Still here only when Stop could not let it go on the executor, whose reactor may be gone by now: its
  // duplicate of the adapter's descriptor is closed, the object itself left alone.
  if (descriptor_) ::close(descriptor_.release()->native_handle());
}

void NetworkReads::AfterStackPass(std::size_t packets, std::size_t bytes_out) {
  // A pass for commands alone tells nothing of how the adapter's packets come.
  if (packets == 0 || stopped_.load()) return;
  const Clock::time_point now = Clock::now();
  const bool sparse =
      packets <= kLightPackets && bytes_out <= kLightBytesOut && now - last_stack_read_ >= kSparseGap;
  last_stack_read_ = now;
  sparse_passes_ = sparse ? sparse_passes_ + 1 : 0;
  if (sparse_passes_ < kSparsePasses) return;
  sparse_passes_ = 0;
  hand_over_ = true;
}

void NetworkReads::Sleeping() {
  if (!hand_over_) return;
  hand_over_ = false;
  // The network side begins with a borrowed pass, which it gets now that the stack thread sleeps; from
  // its next turn on that thread polls the commands alone.
  reader_.store(Reader::kNetwork, std::memory_order_release);
  asio::post(strand_, [self = shared_from_this()] { self->Begin(); });
}

void NetworkReads::Begin() {
  if (stopped_.load() || reader_.load(std::memory_order_acquire) != Reader::kNetwork) return;
  if (!descriptor_) {
    // A descriptor of its own: closing it at the hand-back leaves the adapter's open.
    const int fd = ::dup(context_->fd);
    if (fd < 0) {
      log::Debug("[tun] The network thread cannot wait for the adapter: %s", std::strerror(errno));
      HandBack();
      return;
    }
    descriptor_ = std::make_unique<asio::posix::stream_descriptor>(strand_, fd);
  }
  last_read_ = {};
  dense_drains_ = 0;
  Arm();
  DrainAndFollow();
}

void NetworkReads::OnReadable(std::uint64_t generation, const boost::system::error_code& error) {
  if (error || generation != generation_ || stopped_.load() ||
      reader_.load(std::memory_order_acquire) != Reader::kNetwork)
    return;
  Arm();
  DrainAndFollow();
}

void NetworkReads::DrainAndFollow() {
  switch (Drain()) {
    case Drained::kLight:
      return;
    case Drained::kHeavy:
      HandBack();
      return;
    case Drained::kLent:
      // The armed wait saw its packet already: this side must come back for it.
      asio::post(strand_, [self = shared_from_this(), generation = generation_] {
        if (generation != self->generation_ || self->stopped_.load() ||
            self->reader_.load(std::memory_order_acquire) != Reader::kNetwork)
          return;
        self->DrainAndFollow();
      });
      return;
  }
}

void NetworkReads::Arm() {
  descriptor_->async_wait(
      asio::posix::descriptor_base::wait_read,
      [self = shared_from_this(), generation = ++generation_](const boost::system::error_code& error) {
        self->OnReadable(generation, error);
      });
}

NetworkReads::Drained NetworkReads::Drain() {
  std::size_t count = 0;
  std::size_t bytes_out = 0;
  bool drained = false;  // to the adapter's "nothing now", so the next packet wakes the armed wait
  const bool ran = context_->RunInPlace([&] {
    if (stopped_.load()) return;  // Stop may have taken the slots
    for (int reads = 0; reads < kMaxReadsPerDrain && count < slots_.size(); ++reads) {
      pbuf*& slot = slots_[count];
      if (slot == nullptr) slot = pbuf_alloc(PBUF_RAW, kMaxAdapterPacket, PBUF_RAM);
      if (slot == nullptr) break;
      errno = 0;
      const std::optional<std::size_t> read = ReadAdapterPacket(context_->fd, slot, headers_[count]);
      if (!read) {
        drained = errno == EAGAIN || errno == EWOULDBLOCK;
        break;
      }
      if (*read > 0) lengths_[count++] = *read;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (input_.Handle(slots_[i], lengths_[i], headers_[i])) slots_[i] = nullptr;
    }
    bytes_out = context_->writer.GatheredBytes();
  });
  if (!ran) return context_->pass.Lent() ? Drained::kLent : Drained::kHeavy;
  // The stack thread reads, from its next turn, when the drain stopped short of the adapter's end (no
  // buffer, a failed read, a full drain).
  if (!drained) return Drained::kHeavy;
  // A wake-up for packets the drain before took.
  if (count == 0) return Drained::kLight;
  const Clock::time_point now = Clock::now();
  dense_drains_ = now - last_read_ < kSparseGap ? dense_drains_ + 1 : 0;
  last_read_ = now;
  const bool light = count <= kLightPackets && bytes_out <= kLightBytesOut && dense_drains_ < kDenseDrains;
  return light ? Drained::kLight : Drained::kHeavy;
}

void NetworkReads::HandBack() {
  reader_.store(Reader::kStackThread, std::memory_order_release);
  Release();
  // The stack thread polls the adapter again from the turn this wakes it for.
  context_->commands.Post([] {});
}

void NetworkReads::Release() {
  ++generation_;
  descriptor_.reset();  // closes it; its wait ends aborted
}

void NetworkReads::Stop() {
  if (stopped_.exchange(true)) return;
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  asio::post(strand_, [self = shared_from_this(), closed] {
    self->Release();
    closed->set_value();
  });
  if (done.wait_for(kStopWait) != std::future_status::ready) {
    log::Warn("[tun] The network thread did not let go of the adapter within %d s", kStopWait.count());
  }
  // No pass starts any more; one under way holds the core lock until it ends.
  CoreLock lock;
  for (pbuf*& slot : slots_) {
    if (slot != nullptr) pbuf_free(std::exchange(slot, nullptr));
  }
}

}  // namespace zelto::tun
