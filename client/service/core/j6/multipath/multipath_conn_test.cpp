/*
 * Drives a MultipathConn through the fixture's fake paths to check several behaviours: how a write
 * path is picked and kept, how a failed write moves whole to another path, how messages are split
 * across reads, how deadlines apply, how old paths expire and drain, and how addresses,
 * statistics, close and concurrent use behave. Each test builds its own connection with NewConn
 * and its paths with NewPath, starts reads and writes as tasks, and checks their results once they
 * finish. The fixture's clock is advanced by hand, so path ages and drain times pass without real
 * waiting.
 */
#include "client/service/core/j6/multipath/multipath_conn.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>

#include "client/service/common/format.h"
#include "client/service/core/j6/multipath/multipath_errors.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/testing/multipath_fixture.h"
#include "client/service/log/testing/log_capture.h"

namespace zelto::j6 {
namespace {

using namespace std::chrono_literals;
using log::testing::LogCapture;
using testing::FakePath;

class MultipathConnTest : public testing::MultipathFixture {};

// Finds a path's snapshot by ID rather than by position, so a test does not depend on the order of
// Paths. It throws std::out_of_range so that a missing path fails the test loudly instead of
// yielding a wrong entry.
const PathStats& StatsOf(const MultipathStats& stats, std::uint64_t id) {
  for (const auto& path : stats.Paths) {
    if (path.ID == id) return path;
  }
  throw std::out_of_range("no such path");
}

// An empty buffer must return before the wait for an active path; otherwise this first write, made
// while the connection has no path at all, would block.
TEST_F(MultipathConnTest, AnEmptyWriteReturnsAtOnceAndTouchesNoPath) {
  auto conn = NewConn();
  auto before_any_path = StartWrite(conn, "");  // would wait for a path if it got that far
  ASSERT_TRUE(Finishes(before_any_path));
  EXPECT_EQ(*before_any_path.get(), 0u);

  auto path = NewPath(0);
  ASSERT_TRUE(conn->AddPath(path));
  auto write = StartWrite(conn, "");
  ASSERT_TRUE(Finishes(write));
  EXPECT_EQ(*write.get(), 0u);
  // The empty write never reaches a path: no zero-length message is sent and no success is
  // counted.
  EXPECT_TRUE(path->Written().empty());
  EXPECT_EQ(conn->Stats().Paths[0].SuccessCount, 0u);
}

TEST_F(MultipathConnTest, WritesGoToThePreferredPath) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::nanoseconds>> rtt;  // per path, in id order; none: no sample
    std::uint64_t want;
  };
  const std::vector<Case> cases = {
      // 400 ms scores 3.2, worse than 2.5 without a sample, but a measured path goes first.
      {"a path with a sample beats a better score without", {400ms, std::nullopt}, 0},
      {"equal scores: the newer path", {std::nullopt, std::nullopt, std::nullopt}, 2},
      {"equal samples: the newer path", {80ms, 80ms}, 1},
      {"among measured paths the lower score", {50ms, 300ms, std::nullopt}, 0},
      {"among measured paths the lower score, later id", {300ms, std::nullopt, 50ms}, 2},
  };
  // Each case adds paths 0..n-1 and reports an RTT sample on some of them. It then checks that one
  // write lands on path `want` only and is counted in that path's BytesWritten.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = NewConn();
    std::vector<std::shared_ptr<FakePath>> paths;
    for (std::size_t i = 0; i < c.rtt.size(); ++i) {
      // Path IDs equal their indices here, so `want` serves as both ID and index.
      paths.push_back(NewPath(static_cast<int>(i)));
      ASSERT_TRUE(conn->AddPath(paths.back()));
      if (c.rtt[i]) paths.back()->ReportRTT(*c.rtt[i]);
    }
    auto write = StartWrite(conn, "frame");
    ASSERT_TRUE(Finishes(write));
    EXPECT_EQ(*write.get(), 5u);
    // Exactly one message on the wanted path and none elsewhere: the write is neither missed nor
    // duplicated.
    for (std::size_t i = 0; i < paths.size(); ++i) {
      EXPECT_EQ(paths[i]->Written().size(), i == c.want ? 1u : 0u) << "path#" << i;
    }
    EXPECT_EQ(StatsOf(conn->Stats(), c.want).BytesWritten, 5u);
  }
}

// A better path appearing mid-transfer does not take over: the server joins the paths in arrival order,
// so a write on it could overtake those still on their way on the first.
TEST_F(MultipathConnTest, WritesStayOnTheirPathUntilItFails) {
  // The first path has the only sample, so the first write goes to it.
  auto conn = NewConn();
  auto first = NewPath(0);
  ASSERT_TRUE(conn->AddPath(first));
  first->ReportRTT(300ms);
  auto write = [&](const char* text) {
    auto started = StartWrite(conn, text);
    ASSERT_TRUE(Finishes(started));
    EXPECT_TRUE(started.get()) << text;
  };
  write("one");
  auto better = NewPath(1);
  ASSERT_TRUE(conn->AddPath(better));
  better->ReportRTT(10ms);
  // "two" stays on the first path even though the better path's 10 ms sample is far lower than 300
  // ms.
  write("two");
  // From here the first path's writes fail, so "three" fails on it, drains it and goes whole to
  // the better path.
  first->FailWrites(common::Error("write: broken pipe"));
  write("three");
  first->ReportRTT(1ms);  // better again, but draining
  write("four");
  // Each path holds its messages in write order, and no message appears on both paths.
  EXPECT_EQ(first->Written(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(better->Written(), (std::vector<std::string>{"three", "four"}));
}

TEST_F(MultipathConnTest, AFailedWriteGoesWholeToTheNextPathAndDrainsTheFirst) {
  auto conn = NewConn();
  auto best = NewPath(0);
  auto second = NewPath(1);
  ASSERT_TRUE(conn->AddPath(best));
  ASSERT_TRUE(conn->AddPath(second));
  best->ReportRTT(20ms);
  // The failing path is the only measured one, so it is tried first and its failure is what the
  // test observes.
  best->FailWrites(common::Error("write: broken pipe"));

  auto write = StartWrite(conn, "whole buffer");
  ASSERT_TRUE(Finishes(write));
  EXPECT_EQ(*write.get(), 12u);
  EXPECT_EQ(second->Written(), std::vector<std::string>{"whole buffer"});
  auto stats = conn->Stats();
  // The failover cost one message's failure, not the connection: the failed path drains with one
  // failure, the other holds the success, and one path stays active.
  EXPECT_EQ(StatsOf(stats, 0).State, "draining");
  EXPECT_EQ(StatsOf(stats, 0).FailureCount, 1u);
  EXPECT_EQ(StatsOf(stats, 1).SuccessCount, 1u);
  EXPECT_EQ(stats.ActivePaths, 1);

  // The last active path failing too: its error comes back, and it drains as well.
  second->FailWrites(common::Error("write: connection reset by peer"));
  auto failed = StartWrite(conn, "again");
  ASSERT_TRUE(Finishes(failed));
  const auto result = failed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "write: connection reset by peer");
  // Both paths are now draining, so none counts as active.
  EXPECT_EQ(conn->ActivePathCount(), 0);
  EXPECT_EQ(best->Written().size(), 0u);  // never retried on a failed path
}

// With a 4-byte buffer, "abcdefghij" (10 bytes) comes out as 4 + 4 + 2. The third read stops at
// the message boundary instead of filling up with "XYZ", so "ij" and "XYZ" come back separately.
TEST_F(MultipathConnTest, AChunkLargerThanTheReadBufferIsHandedOutOverSeveralReads) {
  auto conn = NewConn();
  auto path = NewPath(0);
  ASSERT_TRUE(conn->AddPath(path));
  path->Deliver("abcdefghij");
  path->Deliver("XYZ");
  std::vector<std::string> reads;
  for (int i = 0; i < 4; ++i) {
    auto read = StartRead(conn, 4);
    ASSERT_TRUE(Finishes(read));
    auto text = read.get();
    ASSERT_TRUE(text) << text.error().Message();
    reads.push_back(*text);
  }
  EXPECT_EQ(reads, (std::vector<std::string>{"abcd", "efgh", "ij", "XYZ"}));
  // 10 + 3 = 13 bytes in all, across the four reads.
  EXPECT_EQ(conn->Stats().Paths[0].BytesRead, 13u);
}

TEST_F(MultipathConnTest, ReadUnitHandsOutTheRestOfAMessageThenWholeOnes) {
  auto conn = NewConn();
  auto path = NewPath(0);
  ASSERT_TRUE(conn->AddPath(path));
  path->Deliver("abcdefghij");
  path->Deliver("XYZ");
  // This 4-byte Read leaves "efghij" buffered. The first ReadUnit must return that rest before it
  // takes "XYZ" from the queue.
  auto read = StartRead(conn, 4);
  ASSERT_TRUE(Finishes(read));
  auto first = read.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "abcd");
  std::vector<std::string> units;
  for (int i = 0; i < 2; ++i) {
    auto unit = Start([conn] { return conn->ReadUnit(); });
    ASSERT_TRUE(Finishes(unit));
    auto bytes = unit.get();
    ASSERT_TRUE(bytes) << bytes.error().Message();
    units.push_back(testing::Text(*bytes));
  }
  EXPECT_EQ(units, (std::vector<std::string>{"efghij", "XYZ"}));
}

// A read deadline does not end the wait for the first path; only AddPath or Close does. Each case
// runs on a fresh connection.
TEST_F(MultipathConnTest, ReadWaitsForTheFirstPathWhateverItsDeadline) {
  for (const bool end_by_close : {false, true}) {
    SCOPED_TRACE(end_by_close ? "ended by Close" : "ended by AddPath");
    auto conn = NewConn();
    ASSERT_TRUE(conn->SetReadDeadline(clock_->Now() + 1s));
    auto read = StartRead(conn, 16);
    EXPECT_TRUE(StillWaiting(read));  // meanwhile the deadline's timer (1 ms of real time) has run out
    if (end_by_close) {
      ASSERT_TRUE(conn->Close());
      ASSERT_TRUE(Finishes(read));
      // Close ends the wait with the closed error, not the time-out.
      EXPECT_EQ(read.get().error().Message(), kErrConnClosed);
    } else {
      auto path = NewPath(0);
      path->Deliver("hello");
      ASSERT_TRUE(conn->AddPath(path));
      ASSERT_TRUE(Finishes(read));
      // The deadline's timer has long fired: either may be taken.
      const auto result = read.get();
      if (result) {
        EXPECT_EQ(*result, "hello");
      } else {
        EXPECT_EQ(result.error().Message(), "multipath: read timeout");
        EXPECT_TRUE(result.error().IsTimeout());
      }
    }
  }
}

TEST_F(MultipathConnTest, ReadAndWriteDeadlines) {
  auto conn = NewConn();
  auto path = NewPath(0);
  ASSERT_TRUE(conn->AddPath(path));
  // A deadline already past (now minus 1 ns) fails both directions at once, before any byte
  // reaches the path.
  ASSERT_TRUE(conn->SetDeadline(clock_->Now() - 1ns));
  auto read = StartRead(conn, 16);
  auto write = StartWrite(conn, "late");
  ASSERT_TRUE(Finishes(read) && Finishes(write));
  EXPECT_EQ(read.get().error().Message(), "multipath: read timeout");
  const auto written = write.get();
  EXPECT_EQ(written.error().Message(), "multipath: write timeout");
  EXPECT_TRUE(written.error().IsTimeout());
  EXPECT_TRUE(path->Written().empty());

  // A deadline ahead: the read ends with the time-out when no data comes (1 s of this clock is 1 ms).
  ASSERT_TRUE(conn->SetReadDeadline(clock_->Now() + 1s));
  auto waiting = StartRead(conn, 16);
  ASSERT_TRUE(Finishes(waiting));
  EXPECT_EQ(waiting.get().error().Message(), "multipath: read timeout");
  // With both deadlines cleared, the next read waits for data and returns the delivered message.
  ASSERT_TRUE(conn->SetDeadline(std::nullopt));
  path->Deliver("data");
  auto data = StartRead(conn, 16);
  ASSERT_TRUE(Finishes(data));
  EXPECT_EQ(*data.get(), "data");
}

TEST_F(MultipathConnTest, AddressesStatisticsAndClose) {
  LogCapture log;
  auto conn = NewConn();
  // Before any path is added, the addresses are the placeholders.
  EXPECT_EQ(conn->LocalAddr(), (NetAddr{"multipath", "local"}));
  EXPECT_EQ(conn->RemoteAddr(), (NetAddr{"multipath", "remote"}));
  const auto empty = conn->Stats();
  EXPECT_EQ(empty.TotalPaths, 0);
  EXPECT_EQ(empty.ActivePaths, 0);
  EXPECT_TRUE(empty.Paths.empty());

  auto first = NewPath(0);
  ASSERT_TRUE(conn->AddPath(first));
  // Ending the path's stream makes its read loop remove and close the path. The test waits with
  // Eventually because this happens on the loop's task, not on the test thread.
  first->EndStream(EndOfStream());
  ASSERT_TRUE(Eventually([&] { return log.Count("[multipath] path#0 removed (remaining: 0)") == 1; }));
  EXPECT_TRUE(first->IsClosed());
  auto second = NewPath(1);
  ASSERT_TRUE(conn->AddPath(second));
  EXPECT_EQ(conn->LocalAddr(), (NetAddr{"tcp", "192.0.2.10:40000"}));  // the first path's, though it is gone
  EXPECT_EQ(conn->RemoteAddr(), (NetAddr{"tcp", "198.51.100.1:443"}));
  EXPECT_EQ(log.Count("[multipath] path#0 EOF"), 1);
  EXPECT_EQ(log.Count("[multipath] path#1 added (total: 1)"), 1);

  // Close is called twice. The second call succeeds too, and the single "closed" log line checked
  // below shows it does nothing more.
  ASSERT_TRUE(conn->Close());
  ASSERT_TRUE(conn->Close());
  EXPECT_TRUE(second->IsClosed());
  EXPECT_EQ(conn->PathCount(), 0);
  auto read = StartRead(conn, 16);
  auto write = StartWrite(conn, "x");
  ASSERT_TRUE(Finishes(read) && Finishes(write));
  EXPECT_EQ(read.get().error().Message(), kErrConnClosed);
  EXPECT_EQ(write.get().error().Message(), kErrConnClosed);
  // AddPath after Close is refused, and the path is left to the caller.
  const auto refused = conn->AddPath(NewPath(2));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), kErrConnClosed);
  EXPECT_EQ(log.Count("[multipath] closed"), 1);
}

TEST_F(MultipathConnTest, ExpiredPathsDrainAndAreRemovedByTheDrainTimer) {
  LogCapture log;
  auto conn = NewConn({WithPathMaxAge(300s)});
  auto old_path = NewPath(0);
  auto young_path = NewPath(1);
  ASSERT_TRUE(conn->AddPath(old_path));
  // Path 0 is 301 s old at the write (200 + 101), past the 300 s limit; path 1 is 101 s old.
  clock_->Advance(200s);
  ASSERT_TRUE(conn->AddPath(young_path));
  clock_->Advance(101s);

  auto write = StartWrite(conn, "x");
  ASSERT_TRUE(Finishes(write));
  // By the time this write finishes, path 0 has been marked draining, so "x" goes to path 1.
  EXPECT_EQ(young_path->Written(), std::vector<std::string>{"x"});
  EXPECT_EQ(log.Count("[multipath] path#0 expired (age: 5m1s), marking as draining"), 1);
  // 30 s of this clock later the path is still draining and is closed.
  ASSERT_TRUE(Eventually([&] { return log.Count("[multipath] path#0 removed (remaining: 1)") == 1; }));
  EXPECT_TRUE(old_path->IsClosed());
  EXPECT_EQ(log.Count("[multipath] path#0 drain timeout, force closing"), 1);

  // A maximum age of 0 switches expiry off: even after 1000 h the path stays active and takes the
  // write.
  auto never_expires = NewConn({WithPathMaxAge(0s)});
  auto path = NewPath(2);
  ASSERT_TRUE(never_expires->AddPath(path));
  clock_->Advance(1000h);
  auto still = StartWrite(never_expires, "y");
  ASSERT_TRUE(Finishes(still));
  EXPECT_EQ(path->Written(), std::vector<std::string>{"y"});
  EXPECT_EQ(never_expires->Stats().Paths[0].State, "active");
}

// Several writers, one reader and messages from two paths at once: nothing is lost, nothing is split, and
// each path's messages keep their order.
TEST_F(MultipathConnTest, ConcurrentWritersAndAReaderLoseNothing) {
  auto conn = NewConn();
  auto a = NewPath(0);
  auto b = NewPath(1);
  ASSERT_TRUE(conn->AddPath(a));
  ASSERT_TRUE(conn->AddPath(b));

  // 4 writers × 50 writes = 200 messages out; 2 paths × 100 messages = 200 messages in.
  constexpr int kWriters = 4, kWrites = 50, kMessages = 100;
  std::vector<std::future<bool>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(Start([conn, w]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < kWrites; ++i) {
        const std::string text = common::Sprintf("w%d-%d", w, i);
        const auto written = co_await conn->Write(std::as_bytes(std::span(text)));
        if (!written) co_return false;
      }
      co_return true;
    }));
  }
  // The two delivery threads interleave the paths' messages in the read queue, so only the order
  // within each path is fixed.
  std::thread deliver_a([&] {
    for (int i = 0; i < kMessages; ++i) a->Deliver(common::Sprintf("a%03d", i));
  });
  std::thread deliver_b([&] {
    for (int i = 0; i < kMessages; ++i) b->Deliver(common::Sprintf("b%03d", i));
  });
  auto reader = Start([conn]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    std::vector<std::byte> buffer(64);
    // The loop stops after 200 messages or at the first error. Each message is 4 bytes and fits
    // the 64-byte buffer, so each read returns one whole message.
    while (got.size() < 2 * kMessages) {
      auto n = co_await conn->Read(buffer);
      if (!n) break;
      got.push_back(testing::Text(std::span(buffer).first(*n)));
    }
    co_return got;
  });
  // Stats are taken while the other threads run, so the path lock is exercised against the
  // concurrent reads and writes.
  for (int i = 0; i < 20; ++i) (void)conn->Stats();
  deliver_a.join();
  deliver_b.join();

  for (auto& writer : writers) {
    ASSERT_TRUE(Finishes(writer));
    EXPECT_TRUE(writer.get());
  }
  // The writes may be split between the two paths in any way, so only the sum is checked.
  EXPECT_EQ(a->Written().size() + b->Written().size(), std::size_t{kWriters * kWrites});
  ASSERT_TRUE(Finishes(reader));
  std::map<char, std::vector<std::string>> by_path;
  // The first character names the source path, so grouping by it restores each path's own sequence
  // for the in-order check.
  for (auto& message : reader.get()) by_path[message[0]].push_back(message);
  ASSERT_EQ(by_path['a'].size(), std::size_t{kMessages});
  ASSERT_EQ(by_path['b'].size(), std::size_t{kMessages});
  for (int i = 0; i < kMessages; ++i) {
    EXPECT_EQ(by_path['a'][i], common::Sprintf("a%03d", i));
    EXPECT_EQ(by_path['b'][i], common::Sprintf("b%03d", i));
  }
}

}  // namespace
}  // namespace zelto::j6
