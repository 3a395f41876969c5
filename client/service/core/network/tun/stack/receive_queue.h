// The bytes one connection received, kept in the buffers lwIP handed them over in until the reader
// acknowledges them: a reader takes them in place (views into those buffers) or copied out, and the
// buffers go back only once every byte in them is acknowledged, so a view stays valid until then.
//
//   queue.Push(p);                                   // stack thread, lwIP's receive callback
//   auto pieces = queue.ReadPieces(64 * 1024, 64);   // reader: views of the oldest unread bytes
//   ...write the pieces on...
//   queue.Acknowledge(n);                            // reader: the n bytes read are done with
//   for (pbuf* p : queue.TakeDone()) pbuf_free(p);   // stack thread
//
// Not thread-safe: its owner keeps it under a lock. Buffers still held at the end are freed with it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {

class ReceiveQueue {
 public:
  using Pieces = std::vector<std::span<const std::byte>>;

  ReceiveQueue() = default;
  ~ReceiveQueue();
  ReceiveQueue(const ReceiveQueue&) = delete;
  ReceiveQueue& operator=(const ReceiveQueue&) = delete;

  // Takes over the chain `p` (its reference); returns its length in bytes.
  std::size_t Push(pbuf* p);
  bool HasUnread() const { return unread_ > 0; }
  // Reads up to `limit` bytes in at most `max_pieces` views, oldest first; none when nothing is unread.
  Pieces ReadPieces(std::size_t limit, std::size_t max_pieces);
  // Reads up to `buffer.size()` bytes into `buffer`; returns how many.
  std::size_t ReadInto(std::span<std::byte> buffer);
  // The next `n` bytes read are done with (never more than were read): the chains they complete are
  // left for TakeDone.
  void Acknowledge(std::size_t n);
  // The chains done with since the last call, for the caller to free.
  std::vector<pbuf*> TakeDone();

 private:
  struct Chain {
    pbuf* head;
    std::size_t len;
  };
  // Moves the read position on by `n` bytes of the current piece.
  void Advance(std::size_t n);

  std::vector<Chain> chains_;  // held, oldest first, from front_ on
  std::size_t front_ = 0;
  std::size_t unread_ = 0;
  // Where reading goes on: the chain, the buffer in it and the offset in that buffer.
  std::size_t read_chain_ = 0;
  pbuf* read_piece_ = nullptr;
  std::size_t read_offset_ = 0;
  std::size_t acknowledged_ = 0;  // bytes of the front chain acknowledged
  std::vector<pbuf*> done_;
};

}  // namespace zelto::tun
