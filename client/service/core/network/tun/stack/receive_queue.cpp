/*
 * Holds received pbuf chains in a vector with two positions: a read cursor (chain index, piece,
 * offset) and, behind it, an acknowledge position (front_ plus acknowledged_ bytes). Push appends
 * a chain and restarts an idle cursor. ReadPieces and ReadInto both move the cursor through
 * Advance. Acknowledge moves wholly acknowledged chains the reader has passed to done_, which
 * TakeDone empties.
 */
#include "client/service/core/network/tun/stack/receive_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace zelto::tun {

namespace {

// Chains done with are dropped from the front of the list once this many have gathered and they are
// at least half of it, so dropping them costs little per chain.
constexpr std::size_t kCompactFrom = 32;

}  // namespace

// Chains from front_ on were never moved to done_, so both sets are freed here.
ReceiveQueue::~ReceiveQueue() {
  for (std::size_t i = front_; i < chains_.size(); ++i) pbuf_free(chains_[i].head);
  for (pbuf* p : done_) pbuf_free(p);
}

std::size_t ReceiveQueue::Push(pbuf* p) {
  const std::size_t len = p->tot_len;
  // An empty chain has nothing to read or acknowledge, so it goes straight to freeing.
  if (len == 0) {
    done_.push_back(p);
    return 0;
  }
  chains_.push_back({p, len});
  unread_ += len;
  // A null piece means everything was read, so the cursor restarts at this chain.
  if (read_piece_ == nullptr) {
    read_chain_ = chains_.size() - 1;
    read_piece_ = p;
    read_offset_ = 0;
    Advance(0);  // past empty pieces
  }
  return len;
}

void ReceiveQueue::Advance(std::size_t n) {
  read_offset_ += n;
  unread_ -= n;
  // Past a chain's last piece the cursor steps to the next chain; after the last one read_chain_
  // equals chains_.size() with read_piece_ null.
  while (read_piece_ != nullptr && read_offset_ == read_piece_->len) {
    read_offset_ = 0;
    read_piece_ = read_piece_->next;
    if (read_piece_ == nullptr && ++read_chain_ < chains_.size()) read_piece_ = chains_[read_chain_].head;
  }
}

ReceiveQueue::Pieces ReceiveQueue::ReadPieces(std::size_t limit, std::size_t max_pieces) {
  Pieces pieces;
  while (read_piece_ != nullptr && limit > 0 && pieces.size() < max_pieces) {
    const std::size_t n = std::min(limit, read_piece_->len - read_offset_);
    pieces.emplace_back(static_cast<const std::byte*>(read_piece_->payload) + read_offset_, n);
    limit -= n;
    Advance(n);
  }
  return pieces;
}

std::size_t ReceiveQueue::ReadInto(std::span<std::byte> buffer) {
  std::size_t done = 0;
  while (read_piece_ != nullptr && done < buffer.size()) {
    const std::size_t n = std::min(buffer.size() - done, read_piece_->len - read_offset_);
    std::memcpy(buffer.data() + done, static_cast<const std::byte*>(read_piece_->payload) + read_offset_, n);
    done += n;
    Advance(n);
  }
  return done;
}

void ReceiveQueue::Acknowledge(std::size_t n) {
  acknowledged_ += n;
  // Chains of 5 and 3 bytes, all 8 read, then Acknowledge(6): the first goes to done_, 1 byte
  // stays counted against the second.
  while (front_ < read_chain_ && chains_[front_].len <= acknowledged_) {
    acknowledged_ -= chains_[front_].len;
    done_.push_back(chains_[front_].head);
    ++front_;
  }
  if (front_ == chains_.size()) {
    chains_.clear();
    front_ = read_chain_ = 0;
  } else if (front_ >= kCompactFrom && 2 * front_ >= chains_.size()) {
    chains_.erase(chains_.begin(), chains_.begin() + static_cast<std::ptrdiff_t>(front_));
    read_chain_ -= front_;
    front_ = 0;
  }
}

std::vector<pbuf*> ReceiveQueue::TakeDone() {
  return std::exchange(done_, {});
}

}  // namespace zelto::tun
