// The service-wide bound on upstream exchanges in flight. Each exchange holds a socket (DIRECT) or a
// tunnel stream (PROXY) while it waits for its upstream; the bounds per flow alone would let many flows
// together use up the process's descriptors, after which every part of the service fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace zelto::dns {

class ExchangeSlots {
  struct Count {
    explicit Count(int64_t bound) : limit(bound) {}
    const int64_t limit;
    std::atomic<int64_t> in_use{0};
  };

 public:
  // One exchange's place, given back when it goes. It shares the count, so a coroutine frame destroyed
  // after the manager (at the network pool's end) gives its place back safely.
  class Slot {
   public:
    Slot(Slot&& other) noexcept = default;
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (count_) count_->in_use.fetch_sub(1);
    }

   private:
    friend class ExchangeSlots;
    explicit Slot(std::shared_ptr<Count> count) : count_(std::move(count)) {}
    std::shared_ptr<Count> count_;
  };

  explicit ExchangeSlots(int64_t limit) : count_(std::make_shared<Count>(limit)) {}
  ExchangeSlots(const ExchangeSlots&) = delete;
  ExchangeSlots& operator=(const ExchangeSlots&) = delete;

  // A place while fewer than the limit are taken; nothing otherwise, at once.
  std::optional<Slot> TryTake() {
    if (count_->in_use.fetch_add(1) >= count_->limit) {
      count_->in_use.fetch_sub(1);
      return std::nullopt;
    }
    return Slot(count_);
  }
  int64_t InUse() const { return count_->in_use.load(); }

 private:
  const std::shared_ptr<Count> count_;
};

}  // namespace zelto::dns
