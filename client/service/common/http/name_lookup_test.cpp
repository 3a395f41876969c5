// Look-ups through a name server that answers at the edge of the look-up's own 100 ms wait: run by
// tests/tools/slow_name_namespace.py, whose stand-in (tests/tools/slow_name_server.py) answers names under
// lookup.test with 198.51.100.7 after 80-120 ms, or after <ms> for a first label "slow<ms>".
#include "client/service/common/http/name_lookup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "client/service/common/format.h"

namespace zelto::common::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char kAnswer[] = "198.51.100.7";
// Answered after 4 s (the resolver's own time-out is 5 s): a look-up that outlasts every wait below.
constexpr char kLate[] = "slow4000.%s.lookup.test";

std::function<bool()> WantedFor(Clock::duration duration) {
  return [deadline = Clock::now() + duration] { return Clock::now() < deadline; };
}

bool WaitFor(const std::function<bool()>& condition, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string Described(const Result<std::vector<boost::asio::ip::address>>& result) {
  if (!result) return result.error().Message();
  std::string text;
  for (const auto& address : *result) text += address.to_string() + " ";
  return text;
}

// The process's look-ups (the test main installs them as the service's main does), many at once: half of
// the callers give up 60-140 ms in, just as the answer comes. Each answer is the stand-in's or that give-up.
TEST(NameLookupTest, ThousandsOfLookUpsEndingAtTheEdgeOfTheWait) {
  constexpr int kCallers = 16;
  constexpr int kEach = 200;
  std::atomic<int> answered = 0;
  std::atomic<int> given_up = 0;
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> callers;
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      std::mt19937 random(caller);
      std::uniform_int_distribution<int> patience_ms(60, 140);
      for (int i = 0; i < kEach; ++i) {
        const std::string host = Sprintf("n%d-%d.lookup.test", caller, i);
        const bool impatient = i % 2 == 1;
        const auto result =
            LookUpIPv4(host, WantedFor(impatient ? std::chrono::milliseconds(patience_ms(random)) : 60s));
        if (result && result->size() == 1 && result->front().to_string() == kAnswer) {
          ++answered;
        } else if (!result && impatient && result.error().Message() == "look-up of " + host + " given up") {
          ++given_up;
        } else {
          std::lock_guard lock(mu);
          wrong.push_back(host + ": " + Described(result));
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
  EXPECT_GE(answered, kCallers * kEach / 2) << "every patient caller gets the answer";
  EXPECT_GT(given_up, 0);
  std::cout << answered << " answered, " << given_up << " given up" << std::endl;
}

// A look-up given up on returns at once; its worker finishes getaddrinfo later and is free again.
TEST(NameLookupTest, LookUpGivenUpReturnsAtOnceAndEndsOnItsWorker) {
  NameLookups lookups(1, 8);
  const std::string host = Sprintf(kLate, "given-up");
  const auto start = Clock::now();
  const auto result = lookups.LookUpIPv4(host, WantedFor(300ms));
  EXPECT_LT(Clock::now() - start, 2500ms) << "well before the answer at 4 s";
  EXPECT_EQ(Described(result), "look-up of " + host + " given up");
  EXPECT_EQ(lookups.InFlight(), 1) << "still on its worker";
  EXPECT_TRUE(WaitFor([&] { return lookups.InFlight() == 0; }, 60s));
  EXPECT_EQ(Described(lookups.LookUpIPv4("next.lookup.test", WantedFor(60s))), std::string(kAnswer) + " ");
}

// Look-ups past the bound (queued or on a worker, given up or not) fail at once; the queued ones given up
// leave the queue, so the bound frees as callers give up.
TEST(NameLookupTest, LookUpPastTheBoundFailsAtOnce) {
  NameLookups lookups(2, 4);
  std::atomic<bool> wanted = true;
  std::vector<std::thread> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.emplace_back(
        [&, i] { lookups.LookUpIPv4(Sprintf(kLate, Sprintf("q%d", i)), [&] { return wanted.load(); }); });
  }
  ASSERT_TRUE(WaitFor([&] { return lookups.InFlight() == 4; }, 60s));
  const auto start = Clock::now();
  EXPECT_EQ(Described(lookups.LookUpIPv4("past.lookup.test", WantedFor(60s))),
            "look-up of past.lookup.test refused: 4 look-ups are already in flight");
  EXPECT_LT(Clock::now() - start, 2500ms);
  wanted = false;
  for (std::thread& thread : waiting) thread.join();
  EXPECT_EQ(lookups.InFlight(), 2) << "the two on workers, until their answers come";
  EXPECT_EQ(Described(lookups.LookUpIPv4("room.lookup.test", WantedFor(60s))), std::string(kAnswer) + " ");
}

// Stop ends every waiting look-up, queued or on a worker, and refuses later ones, without waiting for the
// resolver; the workers inside getaddrinfo end when it returns (the destructor joins them).
TEST(NameLookupTest, StopEndsWaitingLookUpsWithoutWaitingForTheResolver) {
  NameLookups lookups(1, 8);
  std::vector<std::optional<Result<std::vector<boost::asio::ip::address>>>> results(2);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.emplace_back(
        [&, i] { results[i] = lookups.LookUpIPv4(Sprintf(kLate, Sprintf("s%d", i)), WantedFor(60s)); });
  }
  ASSERT_TRUE(WaitFor([&] { return lookups.InFlight() == 2; }, 60s));
  const auto start = Clock::now();
  EXPECT_LE(lookups.Stop(), 1);
  for (std::thread& thread : waiting) thread.join();
  EXPECT_LT(Clock::now() - start, 2500ms) << "well before the answers at 4 s";
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Described(*results[i]),
              "look-up of " + Sprintf(kLate, Sprintf("s%d", i)) + " given up: name look-ups have ended");
  }
  EXPECT_EQ(Described(lookups.LookUpIPv4("after.lookup.test", WantedFor(60s))),
            "look-up of after.lookup.test given up: name look-ups have ended");
}

}  // namespace
}  // namespace zelto::common::http
