// A wake-up keeps one ring until a wait takes it, whichever thread rang; a batch holds its rings back until
// it ends and then rings each bell once.
#include "client/service/common/async/notifier.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <optional>
#include <thread>

namespace zelto::common {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// Whether a wait on `wakeup` finds a ring before `patience` runs out.
bool Rung(asio::io_context& io, const Wakeup& wakeup, milliseconds patience) {
  bool expired = true;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        expired = co_await wakeup.WaitUntil(std::chrono::steady_clock::now() + patience);
      },
      asio::detached);
  io.restart();
  io.run();
  return !expired;
}

constexpr milliseconds kLong{10000};  // a ring is expected: the wait ends at once
constexpr milliseconds kShort{20};    // no ring is expected

TEST(WakeupTest, ARingBeforeTheWaitIsKeptAndTakenOnce) {
  asio::io_context io;
  const Wakeup wakeup(io.get_executor());
  std::thread([copy = wakeup] {
    copy.Ring();
    copy.Ring();
  }).join();
  EXPECT_TRUE(Rung(io, wakeup, kLong));
  EXPECT_FALSE(Rung(io, wakeup, kShort));  // both rings were one pending ring
  wakeup.Ring();
  EXPECT_TRUE(Rung(io, wakeup, kLong));
}

// The wake-up of a stack connection is made with the context's executor and waited on by a relay on a
// strand: the waiter goes on inside its strand.
TEST(WakeupTest, AWaiterOnAStrandResumesInItsStrand) {
  asio::io_context io;
  const Wakeup wakeup(io.get_executor());
  const auto strand = asio::make_strand(io);
  bool in_strand = false;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        co_await wakeup.Wait();
        in_strand = strand.running_in_this_thread();
      },
      asio::detached);
  asio::post(io, [&] { wakeup.Ring(); });
  io.run();
  EXPECT_TRUE(in_strand);
}

// A wait that loses a race (a parallel group, a time-out) is cancelled through its task and ends; the
// group, and with it the io_context's work, would otherwise wait for it for good.
TEST(WakeupTest, ACancelledWaitEnds) {
  using asio::experimental::awaitable_operators::operator||;
  asio::io_context io;
  const Wakeup never_rung(io.get_executor());
  const Wakeup rung(io.get_executor());
  std::optional<std::size_t> winner;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { winner = (co_await (never_rung.Wait() || rung.Wait())).index(); },
      asio::detached);
  asio::post(io, [&] { rung.Ring(); });
  io.run();
  EXPECT_EQ(winner, 1u);
}

TEST(WakeupTest, ABatchRingsEachBellOnceWhenItEnds) {
  asio::io_context io;
  const Wakeup first(io.get_executor());
  const Wakeup second(io.get_executor());
  {
    const RingBatch batch;
    first.Ring();
    second.Ring();
    first.Ring();
    EXPECT_FALSE(Rung(io, first, kShort));
    EXPECT_FALSE(Rung(io, second, kShort));
  }
  EXPECT_TRUE(Rung(io, first, kLong));
  EXPECT_TRUE(Rung(io, second, kLong));
  EXPECT_FALSE(Rung(io, first, kShort));
}

TEST(NotifierTest, NotifyAllRingsWhatIsSubscribedOnce) {
  asio::io_context io;
  Notifier notifier;
  const Wakeup kept(io.get_executor());
  const Wakeup dropped(io.get_executor());
  const auto subscription = notifier.Subscribe(kept);
  { const auto ended = notifier.Subscribe(dropped); }
  notifier.NotifyAll();
  notifier.NotifyAll();  // the first one ended the subscription
  EXPECT_TRUE(Rung(io, kept, kLong));
  EXPECT_FALSE(Rung(io, kept, kShort));
  EXPECT_FALSE(Rung(io, dropped, kShort));
}

}  // namespace
}  // namespace zelto::common
