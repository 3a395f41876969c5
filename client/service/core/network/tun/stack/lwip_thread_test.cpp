#include "client/service/core/network/tun/stack/lwip_thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "client/service/core/network/tun/stack/lwip.h"

namespace zelto::tun {
namespace {

int LwipThreads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::ifstream(task.path() / "comm") >> name;
    count += name == "lwip-tcpip";
  }
  return count;
}

// Answers once lwIP's thread has run a callback posted to it.
bool RunsCallbacks() {
  std::promise<void> ran;
  auto done = ran.get_future();
  if (tcpip_callback([](void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }, &ran) != ERR_OK) {
    return false;
  }
  done.wait();
  return true;
}

// A joined thread's task can still be listed for a moment: the kernel wakes the joiner before it has
// taken the task away.
int LwipThreadsOnceSettled() {
  int count = LwipThreads();
  for (int i = 0; i < 200 && count > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    count = LwipThreads();
  }
  return count;
}

// lwIP's state outlives an owner: each later owner runs its thread again, and each ends it.
TEST(LwipThreadTest, EachOwnerRunsTheThreadAndJoinsIt) {
  for (int owner = 0; owner < 3; ++owner) {
    SCOPED_TRACE(owner);
    {
      LwipThread lwip;
      EXPECT_EQ(LwipThreads(), 1);
      EXPECT_TRUE(RunsCallbacks());
    }
    EXPECT_EQ(LwipThreadsOnceSettled(), 0);
  }
}

}  // namespace
}  // namespace zelto::tun
