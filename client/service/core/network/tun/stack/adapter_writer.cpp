/*
 * Runs one thread that writes queued batches to the adapter descriptor, one writev per record,
 * then parks them in written_ until TakeWritten hands them back for their buffers to be released.
 * All shared state (queue_, written_, stopping_, writing_) sits under mu_. WriteIfIdle writes on
 * the caller's thread only while writing_ is false and the queue is empty, so no batch overtakes
 * an earlier one. Stop sets stopping_, but Run drains the queue before it returns, so the join
 * waits for every batch handed over.
 */
#include "client/service/core/network/tun/stack/adapter_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <utility>

namespace zelto::tun {

void AdapterWriter::Batch::Clear() {
  headers.clear();
  pieces.clear();
  ends.clear();
  buffers.clear();
  // An empty batch holds no record other than bare acknowledgements, so a reused batch must start
  // from true.
  acknowledgements_only = true;
}

std::size_t AdapterWriter::Batch::Bytes() const {
  std::size_t bytes = 0;
  for (const iovec& piece : pieces) bytes += piece.iov_len;
  return bytes;
}

AdapterWriter::AdapterWriter(int fd, std::function<void()> on_take)
    : fd_(fd), on_take_(std::move(on_take)), thread_([this] {
        pthread_setname_np(pthread_self(), "adapter-writer");
        Run();
      }) {}

AdapterWriter::~AdapterWriter() {
  Stop();
}

void AdapterWriter::Submit(std::unique_ptr<Batch> batch, bool wake) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(batch));
  }
  if (wake) submitted_.notify_one();
}

void AdapterWriter::WakeIfQueued() {
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    queued = !queue_.empty();
  }
  if (queued) submitted_.notify_one();
}

bool AdapterWriter::WriteIfIdle(std::unique_ptr<Batch>& batch) {
  {
    std::lock_guard lock(mu_);
    if (stopping_ || writing_ || !queue_.empty()) return false;
    writing_ = true;
  }
  Write(*batch);
  std::lock_guard lock(mu_);
  written_.push_back(std::move(batch));
  writing_ = false;
  return true;
}

std::vector<std::unique_ptr<AdapterWriter::Batch>> AdapterWriter::TakeWritten() {
  std::lock_guard lock(mu_);
  return std::exchange(written_, {});
}

void AdapterWriter::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  submitted_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void AdapterWriter::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    submitted_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Returning only on an empty queue is what lets Stop write everything already submitted.
    if (queue_.empty()) return;  // stopping, everything written
    auto batches = std::exchange(queue_, {});
    // Set before the lock is released, so WriteIfIdle refuses while these batches are written
    // outside it.
    writing_ = true;
    lock.unlock();
    // Runs without mu_ held, so it may call Submit or WakeIfQueued on this writer without locking
    // the mutex twice.
    if (on_take_) on_take_();
    for (auto& batch : batches) Write(*batch);
    lock.lock();
    writing_ = false;
    for (auto& batch : batches) written_.push_back(std::move(batch));
  }
}

void AdapterWriter::Write(const Batch& batch) {
  // ends holds cumulative piece counts: with ends {3, 5}, the first writev sends pieces 0 to 2 and
  // the second pieces 3 and 4.
  std::size_t begin = 0;
  for (const std::size_t end : batch.ends) {
    // A full adapter queue drops the packet, as a full link would; TCP sends it again.
    (void)!::writev(fd_, batch.pieces.data() + begin, static_cast<int>(end - begin));
    begin = end;
  }
}

}  // namespace zelto::tun
