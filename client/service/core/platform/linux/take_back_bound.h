// When the resolver-file guard takes the file back from another program, and when it leaves the file to it.
// A fight is another program undoing a take-back of ours soon after it (within `fight_within`); writes
// spread over time are ordinary changes, taken back each time. After `fights_at_most` fights within
// `fight_window` the file is left to the other program until it has been quiet for `quiet_for`; then it is
// taken back and the count starts afresh. Time is given by the caller, so the policy runs on any clock.
#pragma once

#include <chrono>
#include <deque>
#include <optional>

namespace zelto::platform::linux_backend {

struct TakeBackLimits {
  std::chrono::milliseconds fight_within{std::chrono::seconds(2)};
  int fights_at_most = 10;
  std::chrono::milliseconds fight_window{std::chrono::seconds(60)};
  std::chrono::milliseconds quiet_for{std::chrono::seconds(60)};
};

class TakeBackBound {
 public:
  using Clock = std::chrono::steady_clock;
  using Limits = TakeBackLimits;

  // The limits of the running service: ZELTO_DNS_GUARD_QUIET_MS, when set, replaces the quiet period.
  static Limits Configured();

  enum class Answer {
    kTakeBack,  // write our servers again
    kGiveUp,    // this fight was one too many: leave the file to the other program from now on (warn once)
    kLeave,     // the file is left to the other program already
  };

  explicit TakeBackBound(Limits limits = {}) : limits_(limits) {}

  // Another program changed the file: the change was first seen at `changed_at`, and is handled at `now`.
  Answer OnForeignChange(Clock::time_point changed_at, Clock::time_point now);

  // Our servers went back into the file at `now`.
  void TookBack(Clock::time_point now) { last_take_back_ = now; }

  // While the file is left to another program: when it is taken back if that program stays quiet.
  std::optional<Clock::time_point> RetakeAt() const;

  // Answers whether the quiet period has ended at `now`; if so, the bound starts afresh (the file is then
  // handled as after any change).
  bool Rearm(Clock::time_point now);

  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::optional<Clock::time_point> last_take_back_;
  Clock::time_point last_foreign_change_{};
  std::deque<Clock::time_point> fights_;
  bool left_ = false;
};

}  // namespace zelto::platform::linux_backend
