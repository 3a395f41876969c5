#include "client/service/log/line_budget.h"

#include <gtest/gtest.h>

namespace zelto::log {
namespace {

using std::chrono::seconds;

class LineBudgetTest : public ::testing::Test {
 protected:
  LineBudget budget_{{.lines = 3, .period = std::chrono::minutes(1), .clock = [this] { return now_; }}};
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(LineBudgetTest, PastTheBudgetLinesAreCountedAndTheCountComesWithTheNextPeriod) {
  const struct {
    seconds at;  // since the first event
    bool write;
    std::uint64_t left_out;
  } events[] = {
      {seconds(0), true, 0},   {seconds(1), true, 0},   {seconds(2), true, 0},
      {seconds(3), false, 0},  {seconds(59), false, 0},  // 2 left out in the first period
      {seconds(60), true, 2},  {seconds(61), true, 0},  {seconds(62), true, 0},
      {seconds(63), false, 0},  // 1 left out in the second
      {seconds(500), true, 1},  // a quiet gap: a new period starts here
      {seconds(501), true, 0},
  };
  for (const auto& event : events) {
    now_ = std::chrono::steady_clock::time_point{} + event.at;
    const LineBudget::Turn turn = budget_.Take();
    EXPECT_EQ(turn.write, event.write) << event.at.count();
    EXPECT_EQ(turn.left_out, event.left_out) << event.at.count();
  }
}

TEST_F(LineBudgetTest, TheRunningPeriodsCountCanBeTakenAtTheEnd) {
  for (int i = 0; i < 10; ++i) budget_.Take();
  EXPECT_EQ(budget_.TakeLeftOut(), 7u);
  EXPECT_EQ(budget_.TakeLeftOut(), 0u);
  budget_.Take();
  EXPECT_EQ(budget_.TakeLeftOut(), 1u);  // the period still runs: its budget is spent
}

}  // namespace
}  // namespace zelto::log
