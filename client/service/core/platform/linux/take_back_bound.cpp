/*
 * Keeps the state of the take-back policy. OnForeignChange counts a change as a fight only when it
 * comes within fight_within of the last TookBack, and drops fights older than fight_window.
 * Reaching fights_at_most sets left_. While left_ is set, RetakeAt and Rearm measure quiet_for
 * from the latest foreign change.
 */
#include "client/service/core/platform/linux/take_back_bound.h"

#include "client/service/common/endpoint_settings.h"

namespace zelto::platform::linux_backend {

TakeBackBound::Limits TakeBackBound::Configured() {
  Limits limits;
  limits.quiet_for = common::MillisecondsSetting("DNS_GUARD_QUIET_MS", limits.quiet_for);
  return limits;
}

TakeBackBound::Answer TakeBackBound::OnForeignChange(Clock::time_point changed_at, Clock::time_point now) {
  // Recorded before the left_ check, so each change seen while the file is left pushes RetakeAt
  // back by quiet_for.
  last_foreign_change_ = now;
  if (left_) return Answer::kLeave;
  // Suppose our take-back was at 10 s. A change first seen at 11.5 s is 1.5 s later, within 2 s,
  // so it counts as a fight. One seen at 13 s is taken back without being counted.
  if (!last_take_back_ || changed_at - *last_take_back_ > limits_.fight_within) return Answer::kTakeBack;
  while (!fights_.empty() && now - fights_.front() >= limits_.fight_window) fights_.pop_front();
  fights_.push_back(now);
  // With the defaults, the tenth fight inside 60 s gives kGiveUp.
  if (static_cast<int>(fights_.size()) < limits_.fights_at_most) return Answer::kTakeBack;
  left_ = true;
  return Answer::kGiveUp;
}

std::optional<TakeBackBound::Clock::time_point> TakeBackBound::RetakeAt() const {
  if (!left_) return std::nullopt;
  return last_foreign_change_ + limits_.quiet_for;
}

bool TakeBackBound::Rearm(Clock::time_point now) {
  if (!left_ || now < last_foreign_change_ + limits_.quiet_for) return false;
  left_ = false;
  fights_.clear();
  last_take_back_.reset();
  return true;
}

}  // namespace zelto::platform::linux_backend
