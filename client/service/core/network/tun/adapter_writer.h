// The thread that writes the stack's packets into the adapter. A write into the adapter runs the
// kernel's receive path for the packet on the writing thread (the client's TCP takes in the data, or an
// acknowledgement and sends more), work that would otherwise hold up the stack thread. Batches are
// written in the order they were handed over, each record with one writev.
#pragma once

#include <sys/uio.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "client/service/core/network/tun/lwip.h"

namespace zelto::tun {

class AdapterWriter {
 public:
  // Records to write and the lwIP buffers their pieces point into, held until written.
  struct Batch {
    std::vector<std::byte> headers;  // reserved up front: pieces point into it
    std::vector<iovec> pieces;
    std::vector<std::size_t> ends;  // record i is pieces [ends[i - 1], ends[i])
    std::vector<pbuf*> buffers;
    void Clear();
  };

  explicit AdapterWriter(int fd);
  ~AdapterWriter();  // Stop
  AdapterWriter(const AdapterWriter&) = delete;
  AdapterWriter& operator=(const AdapterWriter&) = delete;

  void Submit(std::unique_ptr<Batch> batch);
  // The batches written since the last call, whose buffers the caller releases.
  std::vector<std::unique_ptr<Batch>> TakeWritten();
  // Writes what was handed over and ends the thread; idempotent.
  void Stop();

 private:
  void Run();

  const int fd_;
  std::mutex mu_;
  std::condition_variable submitted_;
  std::deque<std::unique_ptr<Batch>> queue_;
  std::vector<std::unique_ptr<Batch>> written_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zelto::tun
