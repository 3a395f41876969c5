// Who reads the adapter. While its packets come sparsely (the requests and answers of interactive
// connections), the network thread waits for the adapter itself and takes each packet in a stack pass of
// its own, borrowed from the sleeping stack thread (StackContext::RunInPlace): the packet's connection
// then goes on on the thread that relays it, instead of the stack thread waking for the packet and then
// waking the network thread, each wake-up tens of microseconds on a virtual machine. Once packets come
// close together, or a pass sends much, the stack thread reads them again in batches, so a transfer's
// lwIP work stays off the network thread.
//
// One side reads at a time. The stack thread polls the adapter only while it has it (StackThreadReads);
// the network side registers a descriptor of its own with the io_context's reactor only while it has
// the adapter, so a transfer's packets never wake the network thread. The stack thread hands the adapter
// over after a few sparse passes in a row (AfterStackPass); the network side hands it back at the first
// pass that is not light, or when the stack thread is awake and its pass cannot be borrowed, and wakes
// the stack thread to poll.
//
// The network side's waits and passes run on a strand of the executor. Its wait is armed before each
// drain of the adapter, so a packet that comes in between is never left for a wait that is not there.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/service/core/network/tun/stack/lwip.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {

struct StackContext;
class PacketInput;

// The adapter's next packet, read behind its virtio-net header into `slot`'s payload (kMaxAdapterPacket
// bytes of room): its length, 0 for a read too short to hold one, none when the adapter has nothing now
// (or failed).
inline constexpr std::size_t kMaxAdapterPacket = 0xffff;  // 64 KiB segments, whatever the link's MTU
std::optional<std::size_t> ReadAdapterPacket(int fd, pbuf* slot, virtio_net_hdr& header);

class NetworkReads : public std::enable_shared_from_this<NetworkReads> {
 public:
  using Clock = std::chrono::steady_clock;
  // Passes this far apart, or farther, are sparse.
  static constexpr Clock::duration kSparseGap = std::chrono::microseconds(200);
  // Sparse passes in a row after which the stack thread hands the adapter over.
  static constexpr int kSparsePasses = 4;
  // A light pass: at most this many packets in, and this many bytes out.
  static constexpr std::size_t kLightPackets = 2;
  static constexpr std::size_t kLightBytesOut = 16 * 1024;

  // `input` must outlive every pass: Stop before it goes.
  NetworkReads(std::shared_ptr<StackContext> context, PacketInput& input);
  ~NetworkReads();
  NetworkReads(const NetworkReads&) = delete;
  NetworkReads& operator=(const NetworkReads&) = delete;

  // Stack thread: whether it polls and reads the adapter now.
  bool StackThreadReads() const { return reader_.load(std::memory_order_acquire) == Reader::kStackThread; }
  // Stack thread, after each pass: `packets` it read from the adapter and `bytes_out` it sent. Once enough
  // passes in a row were light and sparse, the adapter goes over at the next Sleeping.
  void AfterStackPass(std::size_t packets, std::size_t bytes_out);
  // Stack thread, marked sleeping (StackPass::Sleeping) before its poll: hands the adapter over when
  // AfterStackPass decided to, now that the network side's first pass can be borrowed.
  void Sleeping();
  // Any thread but the executor's: no network pass runs once this returns (bounded: if the executor does
  // not run, none ever starts). Before the stack thread ends.
  void Stop();

 private:
  enum class Reader { kStackThread, kNetwork };

  // Strand: takes the adapter over, arms the wait and drains what came meanwhile.
  void Begin();
  // Strand: the wait of `generation` ended with `error`.
  void OnReadable(std::uint64_t generation, const boost::system::error_code& error);
  // Strand: arms the wait; the adapter must be held.
  void Arm();
  enum class Drained {
    kLight,  // the network side keeps the adapter
    kHeavy,  // the stack thread should read: the pass was not light, or the stack thread is awake
    kLent,   // another thread has the pass for a moment: to be tried again
  };
  // Strand: reads and takes in what the adapter holds, in a borrowed pass.
  Drained Drain();
  // Strand: drains and follows what the drain found.
  void DrainAndFollow();
  // Strand: gives the adapter back to the stack thread and wakes it.
  void HandBack();
  // Strand: ends the wait and lets the descriptor go.
  void Release();

  const std::shared_ptr<StackContext> context_;
  PacketInput& input_;
  const boost::asio::any_io_executor strand_;
  std::atomic<Reader> reader_{Reader::kStackThread};
  std::atomic<bool> stopped_{false};

  // Stack thread.
  int sparse_passes_ = 0;
  bool hand_over_ = false;
  Clock::time_point last_stack_read_{};

  // Strand.
  // A duplicate of the adapter's descriptor, registered with the reactor while the network side has the
  // adapter. Made and let go on the strand, while the io_context lives.
  std::unique_ptr<boost::asio::posix::stream_descriptor> descriptor_;
  std::uint64_t generation_ = 0;  // of the armed wait; letting the descriptor go ends it
  Clock::time_point last_read_{};
  int dense_drains_ = 0;
  std::array<pbuf*, kLightPackets + 1> slots_{};  // core lock
  std::array<std::size_t, kLightPackets + 1> lengths_{};
  std::array<virtio_net_hdr, kLightPackets + 1> headers_{};
};

}  // namespace zelto::tun
