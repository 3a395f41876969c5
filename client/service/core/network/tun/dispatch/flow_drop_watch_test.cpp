#include "client/service/core/network/tun/dispatch/flow_drop_watch.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <initializer_list>

namespace zelto::tun {
namespace {

using namespace std::chrono_literals;

// A drop of `min_drop` below the peak runs the callback once, however far the count falls before it runs;
// a smaller one never does; the next drop counts from the number at the run.
TEST(FlowDropWatchTest, RunsOnceAfterALargeDropThenCountsFromThere) {
  boost::asio::io_context io;
  int runs = 0;
  const auto watch = std::make_shared<FlowDropWatch>(
      io.get_executor(), FlowDropWatch::Options{.min_drop = 100, .delay = 5ms}, [&runs] { ++runs; });
  const auto updates = [&](std::initializer_list<std::size_t> counts) {
    for (const std::size_t live : counts) watch->Update(live);
    io.restart();
    io.run();  // until a scheduled run has happened
  };

  updates({50, 150, 60});  // 90 below the peak
  EXPECT_EQ(runs, 0);
  updates({150, 40, 10, 0});  // 110 below, then further
  EXPECT_EQ(runs, 1);
  updates({80, 0});  // the peak started again from 0
  EXPECT_EQ(runs, 1);
  updates({250, 120, 100});
  EXPECT_EQ(runs, 2);
}

// A watch gone before its delay ends runs nothing.
TEST(FlowDropWatchTest, NothingRunsOnceTheWatchIsGone) {
  boost::asio::io_context io;
  int runs = 0;
  auto watch = std::make_shared<FlowDropWatch>(
      io.get_executor(), FlowDropWatch::Options{.min_drop = 1, .delay = 5ms}, [&runs] { ++runs; });
  watch->Update(1);
  watch->Update(0);
  watch.reset();
  io.run();
  EXPECT_EQ(runs, 0);
}

}  // namespace
}  // namespace zelto::tun
