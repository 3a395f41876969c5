// The service-wide bound on upstream exchanges in flight. Each exchange holds a socket (DIRECT) or a
// tunnel stream (PROXY) while it waits for its upstream; the bounds per flow alone would let many flows
// together use up the process's descriptors, after which every part of the service fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

namespace zelto::dns {

class ExchangeSlots {
 public:
  // One exchange's place, given back when it goes.
  class Slot {
   public:
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (slots_ != nullptr) slots_->in_use_.fetch_sub(1);
    }

   private:
    friend class ExchangeSlots;
    explicit Slot(ExchangeSlots* slots) : slots_(slots) {}
    ExchangeSlots* slots_;
  };

  explicit ExchangeSlots(int64_t limit) : limit_(limit) {}
  ExchangeSlots(const ExchangeSlots&) = delete;
  ExchangeSlots& operator=(const ExchangeSlots&) = delete;

  // A place while fewer than the limit are taken; nothing otherwise, at once.
  std::optional<Slot> TryTake() {
    if (in_use_.fetch_add(1) >= limit_) {
      in_use_.fetch_sub(1);
      return std::nullopt;
    }
    return Slot(this);
  }
  int64_t InUse() const { return in_use_.load(); }

 private:
  const int64_t limit_;
  std::atomic<int64_t> in_use_{0};
};

}  // namespace zelto::dns
