// The thread that writes the stack's packets into the adapter. A write into the adapter runs the
// kernel's receive path for the packet on the writing thread (the client's TCP takes in the data, or an
// acknowledgement and sends more), work that would otherwise hold up the stack thread. Batches are
// written in the order they were handed over, each record with one writev.
//
// Waking a sleeping thread costs the waker a system call and an inter-processor interrupt, at high rates
// the largest cost of the one thread that hands batches to several writers. So a batch may be handed over
// without a wake-up, for a peer to deliver it: each writer runs `on_take` as it takes batches, before it
// writes them, and a writer with batches waiting is woken by WakeIfQueued.
//
// A wake-up also costs the batch the time the woken thread takes to run: for a small batch (an answer of
// a few bytes) more than the write itself. Such a batch may be written by the caller instead, while the
// writer is idle, so it cannot overtake anything queued before it (WriteIfIdle).
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {

class AdapterWriter {
 public:
  // Records to write and the lwIP buffers their pieces point into, held until written.
  struct Batch {
    std::vector<std::byte> headers;  // reserved up front: pieces point into it
    std::vector<iovec> pieces;
    std::vector<std::size_t> ends;  // record i is pieces [ends[i - 1], ends[i])
    std::vector<pbuf*> buffers;
    bool acknowledgements_only = true;  // no record but bare TCP acknowledgements
    void Clear();
    std::size_t Bytes() const;
  };

  // `on_take` (may be empty) runs on the writing thread each time it takes batches.
  explicit AdapterWriter(int fd, std::function<void()> on_take = {});
  ~AdapterWriter();  // Stop
  AdapterWriter(const AdapterWriter&) = delete;
  AdapterWriter& operator=(const AdapterWriter&) = delete;

  // `wake`: false leaves the wake-up to a peer's WakeIfQueued.
  void Submit(std::unique_ptr<Batch> batch, bool wake = true);
  // Wakes the thread when batches wait for it; safe from any thread.
  void WakeIfQueued();
  // Writes `batch` on the calling thread when nothing is queued or being written, and keeps it with the
  // written ones; false (the batch left to the caller) otherwise. The one caller that submits only.
  bool WriteIfIdle(std::unique_ptr<Batch>& batch);
  // The batches written since the last call, whose buffers the caller releases.
  std::vector<std::unique_ptr<Batch>> TakeWritten();
  // Writes what was handed over and ends the thread; idempotent.
  void Stop();

 private:
  void Run();
  void Write(const Batch& batch);

  const int fd_;
  const std::function<void()> on_take_;
  std::mutex mu_;
  std::condition_variable submitted_;
  std::deque<std::unique_ptr<Batch>> queue_;
  std::vector<std::unique_ptr<Batch>> written_;
  bool stopping_ = false;
  bool writing_ = false;  // the thread or WriteIfIdle is writing
  std::thread thread_;
};

}  // namespace zelto::tun
