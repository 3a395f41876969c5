#include "cmd/zelto-service/process_runner.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

namespace zelto::cmd {
namespace {

TEST(RunProgramTest, CollectsBothStreamsAndTheExitCode) {
  const auto ran = RunProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"});
  ASSERT_TRUE(ran.ok()) << ran.error().Message();
  EXPECT_EQ(ran->exit_code, 3);
  EXPECT_EQ(ran->out, "out\n");
  EXPECT_EQ(ran->err, "err\n");
}

TEST(RunProgramTest, PassesArgumentsAsTheyAreWithoutAShell) {
  const auto ran = RunProgram("/bin/echo", {"a b", "$HOME", "*"});
  ASSERT_TRUE(ran.ok()) << ran.error().Message();
  EXPECT_EQ(ran->out, "a b $HOME *\n");
}

TEST(RunProgramTest, RefusesWhatItCannotStart) {
  const auto relative = RunProgram("systemctl", {});
  ASSERT_FALSE(relative.ok());
  EXPECT_EQ(relative.error().Message(), "systemctl: not an absolute path");

  const auto missing = RunProgram("/nonexistent/systemctl", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Errno(), ENOENT);
  EXPECT_NE(missing.error().Message().find("/nonexistent/systemctl"), std::string::npos);
}

// The service blocks its stop signals in every thread; a helper it starts must still be interruptible.
TEST(RunProgramTest, HelperDoesNotInheritBlockedStopSignals) {
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  const auto ran = RunProgram("/bin/sh", {"-c", "kill -INT $$; exit 0"});
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(ran.ok());
  EXPECT_NE(ran.error().Message().find("signal: Interrupt"), std::string::npos) << ran.error().Message();
}

}  // namespace
}  // namespace zelto::cmd
