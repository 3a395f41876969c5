// How many lines of one kind the log takes in a period. A line that anyone on the machine can cause at will
// (a refused caller) must not fill the log and rotate every earlier line away: past the budget, lines are
// counted instead of written, and the count is handed back once the period has ended, for one summary line.
//
//   log::LineBudget budget({.lines = 10, .period = std::chrono::minutes(1)});
//   const auto turn = budget.Take();
//   if (turn.left_out > 0) log::Warn("%d more callers refused in the last minute", turn.left_out);
//   if (turn.write) log::Warn("Refused a caller ...");
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace zelto::log {

class LineBudget {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  struct Options {
    std::uint64_t lines = 10;  // written in each period
    std::chrono::steady_clock::duration period = std::chrono::minutes(1);
    Clock clock = [] { return std::chrono::steady_clock::now(); };
  };

  struct Turn {
    bool write = false;          // this event's line is written
    std::uint64_t left_out = 0;  // lines left out in the period that ended before this event: summarize first
  };

  explicit LineBudget(Options options);

  // One event. A period starts with the first event after the last one ended. Safe from any thread.
  Turn Take();

  // The lines left out so far in the running period, which then counts from zero: for a summary at the end
  // (a server's stop), so no count is lost.
  std::uint64_t TakeLeftOut();

 private:
  const Options options_;
  std::mutex mu_;
  bool running_ = false;
  std::chrono::steady_clock::time_point period_start_;
  std::uint64_t written_ = 0;
  std::uint64_t left_out_ = 0;
};

}  // namespace zelto::log
