#include "cmd/zelto-service/panic.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

namespace zelto::cmd {
namespace {

stack_t CurrentAlternateStack() {
  stack_t current{};
  EXPECT_EQ(::sigaltstack(nullptr, &current), 0);
  return current;
}

// Pool threads ask for an alternate stack before every job: they must not get (and leak) a new one each time.
TEST(AlternateSignalStackTest, AThreadKeepsTheStackItHas) {
  std::thread([] {
    UseAlternateSignalStack();
    const stack_t first = CurrentAlternateStack();
    EXPECT_EQ(first.ss_flags & SS_DISABLE, 0);
    EXPECT_NE(first.ss_sp, nullptr);
    for (int i = 0; i < 3; ++i) {
      UseAlternateSignalStack();
      EXPECT_EQ(CurrentAlternateStack().ss_sp, first.ss_sp);
    }
  }).join();
}

}  // namespace
}  // namespace zelto::cmd
