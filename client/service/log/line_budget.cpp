#include "client/service/log/line_budget.h"

#include <utility>

namespace zelto::log {

LineBudget::LineBudget(Options options) : options_(std::move(options)) {}

LineBudget::Turn LineBudget::Take() {
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  Turn turn;
  if (!running_ || now - period_start_ >= options_.period) {
    turn.left_out = std::exchange(left_out_, 0);
    running_ = true;
    period_start_ = now;
    written_ = 0;
  }
  if (written_ < options_.lines) {
    ++written_;
    turn.write = true;
  } else {
    ++left_out_;
  }
  return turn;
}

std::uint64_t LineBudget::TakeLeftOut() {
  std::lock_guard lock(mu_);
  return std::exchange(left_out_, 0);
}

}  // namespace zelto::log
