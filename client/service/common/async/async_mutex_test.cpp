// A free mutex is taken in the same turn of the loop that asks for it; a held one makes the next taker
// wait for the guard to end.
#include "client/service/common/async/async_mutex.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "client/service/common/async/notifier.h"

namespace zelto::common {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutexTest, AFreeMutexIsTakenWithoutAnotherTurnOfTheLoop) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  bool held = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto guard = co_await mutex.Lock();
        held = true;
      },
      asio::detached);
  io.run_one();  // the task's start
  EXPECT_TRUE(held);
}

TEST(AsyncMutexTest, ASecondTakerWaitsUntilTheFirstGuardEnds) {
  asio::io_context io;
  AsyncMutex mutex(io.get_executor());
  const Wakeup release(io.get_executor());
  std::vector<std::string> steps;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto guard = co_await mutex.Lock();
        steps.push_back("first holds");
        co_await release.Wait();
        steps.push_back("first lets go");
      },
      asio::detached);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto guard = co_await mutex.Lock();
        steps.push_back("second holds");
      },
      asio::detached);
  io.poll();
  EXPECT_EQ(steps, std::vector<std::string>{"first holds"});
  release.Ring();
  io.run();
  EXPECT_EQ(steps, (std::vector<std::string>{"first holds", "first lets go", "second holds"}));
}

}  // namespace
}  // namespace zelto::common
