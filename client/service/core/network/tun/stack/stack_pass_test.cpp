// Who runs the stack's next pass: another thread borrows it only while the stack thread sleeps, one at
// a time, and never once the stack thread has woken or stopped.
#include "client/service/core/network/tun/stack/stack_pass.h"

#include <gtest/gtest.h>

namespace zelto::tun {
namespace {

TEST(StackPass, LentOnlyWhileTheStackThreadSleeps) {
  StackPass pass;
  EXPECT_FALSE(pass.Borrow()) << "a new stack's thread is running";
  pass.Sleeping();
  ASSERT_TRUE(pass.Borrow());
  EXPECT_FALSE(pass.Borrow()) << "lent already";
  pass.GiveBack();
  EXPECT_TRUE(pass.Borrow()) << "given back to a sleeping stack thread";
  pass.GiveBack();
}

TEST(StackPass, AStackThreadThatWokeDuringALoanKeepsItsPass) {
  StackPass pass;
  pass.Sleeping();
  ASSERT_TRUE(pass.Borrow());
  pass.Woke();
  pass.GiveBack();
  EXPECT_FALSE(pass.Borrow()) << "the stack thread is running its own pass";
  pass.Sleeping();
  EXPECT_TRUE(pass.Borrow());
}

TEST(StackPass, NeverLentOnceStopped) {
  StackPass pass;
  pass.Sleeping();
  ASSERT_TRUE(pass.Borrow());
  pass.Stopped();
  pass.GiveBack();
  EXPECT_FALSE(pass.Borrow());
}

}  // namespace
}  // namespace zelto::tun
