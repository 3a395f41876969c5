// One TCP connection the stack accepted, as its receiver sees it: a byte stream with explicit
// acknowledgement. Received bytes open lwIP's receive window again only when Acknowledge says they went
// on, so a slow upstream slows the client down instead of filling memory; bytes to send wait in a queue
// of kSendQueueBytes that lwIP drains as the client acknowledges, and a Write waiting on a full queue
// goes on once it has drained to half.
//
// Received bytes stay in the buffers they arrived in until acknowledged, so a reader can pass them on
// in place:
//
//   auto pieces = co_await conn->ReadPieces(limit);  // none at the client's FIN
//   co_await upstream.write(pieces);                 // n bytes in all
//   conn->Acknowledge(n);                            // the pieces are gone from here on
//
// One task reads and one task writes at a time, as with a socket; the other methods are safe from any
// thread. lwIP itself is only touched in the stack's passes (under its core lock).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "client/service/common/async/notifier.h"
#include "client/service/common/error.h"
#include "client/service/core/network/tun/stack/flow.h"
#include "client/service/core/network/tun/stack/lwip.h"
#include "client/service/core/network/tun/stack/receive_queue.h"

namespace zelto::tun {

struct StackContext;

class TcpConn : public std::enable_shared_from_this<TcpConn> {
 public:
  // Room for the relay to stay a few reads ahead of lwIP's send buffer instead of waiting on every
  // acknowledgement from the client.
  static constexpr std::size_t kSendQueueBytes = 256 * 1024;
  // A Write waiting for room resumes once the queue has drained to this: a wake-up of the relay for
  // every acknowledgement that made a little room cost more than the bytes it brought, at the stack
  // thread's end (one wake-up each) and at the relay's (small reads and chunks).
  static constexpr std::size_t kSendQueueLowWater = kSendQueueBytes / 2;
  // One gathering write's worth of pieces.
  static constexpr std::size_t kMaxReadPieces = 64;
  // Commands for at most this many bytes (to send, or acknowledged) run on the caller's thread while the
  // stack thread sleeps (stack_pass.h): an interactive connection's answer then leaves without waking it.
  static constexpr std::size_t kInPlaceBytes = 4096;

  // Made by the stack on the stack thread, for an accepted pcb.
  TcpConn(std::shared_ptr<StackContext> context, tcp_pcb* pcb, FlowDescription flow);

  const FlowDescription& Flow() const { return flow_; }

  // Waits for received bytes and copies up to `buffer.size()` of them; 0 once the client sent FIN and
  // everything before it was read. An error after a reset, an abort or the stack's end.
  boost::asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer);
  // As Read, but views of up to `limit` bytes in the stack's buffers (at most kMaxReadPieces of them),
  // valid until those bytes are acknowledged; none once the client sent FIN.
  boost::asio::awaitable<common::Result<ReceiveQueue::Pieces>> ReadPieces(std::size_t limit);
  // Until Read would not wait.
  boost::asio::awaitable<void> WaitReadable();
  // Reopens the receive window by `n` bytes read earlier, and lets go of their buffers.
  void Acknowledge(std::size_t n);
  // Queues all of `data`, waiting while the send queue is full. An error once the connection is gone
  // or its sending side closed.
  boost::asio::awaitable<common::Status> Write(std::span<const std::byte> data);
  // Sends FIN after the queued bytes; receiving goes on.
  void CloseWrite();
  // Ends the connection gracefully after the queued bytes (both directions should be done).
  void Close();
  // Ends the connection at once with a reset.
  void Abort();

  // Stack thread, core lock held: sets the callbacks, and ends the connection when the stack stops.
  void Attach();
  void Kill();

 private:
  bool ReadWouldWait();  // with mu_ held
  // Waits until a read would not wait, then answers with `take()` (under mu_) while bytes are unread.
  template <class T, class Take>
  boost::asio::awaitable<common::Result<T>> ReadWith(Take take);
  void End(bool abort);
  // Has the stack run this connection's commands: in place when `light` and the stack thread sleeps.
  void Schedule(bool light = false);
  void RunCommands();
  void Reopen(std::size_t n);
  void Flush();
  void Release();  // detaches from the pcb, which lwIP owns from now on
  void Fail(common::Error error);

  static err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static err_t OnSent(void* arg, tcp_pcb* pcb, u16_t len);
  static void OnError(void* arg, err_t err);

  const std::shared_ptr<StackContext> context_;
  const FlowDescription flow_;
  tcp_pcb* pcb_;                            // core lock; null once released
  tcpwnd_size_t receive_window_ = TCP_WND;  // core lock
  std::size_t unacknowledged_ = 0;          // received and not yet acknowledged; core lock

  std::mutex mu_;
  ReceiveQueue received_;
  bool fin_received_ = false;
  // Unsent chunks as Write queued them, the first one from out_begin_ on. Only a stack pass (core lock)
  // takes chunks off the front, so it copies from the first one into lwIP without holding mu_, and
  // Write copies a new one in before taking the lock: neither side waits for the other's copy. A list,
  // since an empty std::deque already holds 576 bytes and most connections are idle.
  std::list<std::vector<std::byte>> out_;
  std::size_t out_begin_ = 0;
  std::size_t out_bytes_ = 0;          // unsent bytes in all chunks
  std::vector<std::byte> spare_room_;  // a sent chunk's room, for the next one
  std::size_t ack_pending_ = 0;
  bool write_closed_ = false;
  bool fin_sent_ = false;
  bool close_requested_ = false;
  bool abort_requested_ = false;
  bool scheduled_ = false;
  bool writer_waiting_ = false;  // a Write waits for the queue to drain to kSendQueueLowWater
  std::optional<common::Error> error_;

  common::Wakeup readable_;  // rung for the reader
  common::Wakeup writable_;  // rung for the writer
};

}  // namespace zelto::tun
