/*
 * Runs the pprof pages behind a real HttpServerCore on a loopback port picked by the system, with
 * a 5-second write limit, and fetches them over HTTP. The cases cover refusals and plain pages,
 * symbol lookup of a probe function, and the thread and counter listing. They also cover exclusive
 * CPU recording, a recording cut off by shutdown, and the heap pages both without and with
 * tcmalloc preloaded. The extern "C" probes keep unmangled names, which the tests search for in
 * the answers.
 */
#include "client/service/core/debug/pprof_pages.h"

#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/debug/allocator.h"
#include "client/service/core/debug/allocator_testing.h"
#include "client/service/core/debug/task_counters.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_support.h"

// Functions the symbol and heap tests look for by name.
extern "C" __attribute__((noinline)) int ZeltoSymbolProbe(int x) {
  return x * 7 + 1;
}
extern "C" __attribute__((noinline)) void* ZeltoHeapProbe(std::size_t size) {
  // Writing every byte makes the blocks used memory; the heap test expects this function on the
  // allocating stacks.
  void* block = std::malloc(size);
  std::memset(block, 1, size);
  return block;
}

namespace zelto::debug {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using zelto::testing::http::Fetch;
using zelto::testing::http::Reply;
using zelto::testing::http::Request;

// Given both to the server as answer_write and to the pages, so seconds=5 is refused while 1 and 4
// are accepted.
constexpr auto kWriteLimit = std::chrono::seconds(5);

class PprofPagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<common::HttpServerCore>(
        network_.executor(),
        common::HttpServerCoreSettings{.header_read = 10s, .request_read = 10s, .answer_write = kWriteLimit},
        MakePprofPages(kWriteLimit));
    // Port 0 lets the system choose a free port, which each fetch reads back through Port().
    ASSERT_TRUE(server_->Listen(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), "127.0.0.1:0"));
  }

  // The result is discarded; the shutdown test has already stopped the server by the time this
  // runs.
  void TearDown() override { (void)server_->Stop(1s); }

  // A failed fetch is reported for `target` and yields a default Reply, so the later checks fail
  // instead of crashing.
  Reply Get(const std::string& target, const std::string& method = "GET", const std::string& body = "") {
    const auto reply = Fetch(server_->Port(), {.method = method, .target = target, .body = body});
    EXPECT_TRUE(reply) << target;
    return reply.value_or(Reply{});
  }

  // Declared before server_, so it is destroyed after the server that runs on its executor.
  common::NetworkPool network_{2, "net"};
  std::unique_ptr<common::HttpServerCore> server_;
};

std::string ReadProcFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

TEST_F(PprofPagesTest, PagesAnswerOrRefuse) {
  struct Case {
    std::string target;
    unsigned status;
    std::string body;  // exact; empty: not compared
  };
  // The expected statuses follow Serve's checks: 501 for table entries without a page, 404 for
  // unknown names and foreign paths, and 400 when seconds reaches the limit or is not a positive
  // integer.
  const std::vector<Case> cases = {
      {"/debug/pprof/trace?seconds=1", 501, "trace: not available in this service\n"},
      {"/debug/pprof/block", 501, "block: not available in this service\n"},
      {"/debug/pprof/mutex", 501, "mutex: not available in this service\n"},
      {"/debug/pprof/threadcreate", 501, "threadcreate: not available in this service\n"},
      {"/debug/pprof/allocs", 404, "Unknown profile\n"},
      {"/debug/elsewhere", 404, "404 page not found\n"},
      {"/debug/pprof/profile?seconds=5", 400, "profile duration exceeds server's WriteTimeout\n"},
      {"/debug/pprof/heap?seconds=5", 400, "profile duration exceeds server's WriteTimeout\n"},
      {"/debug/pprof/heap?seconds=0", 400, "invalid value for \"seconds\" - must be a positive integer\n"},
      {"/debug/pprof/heap?seconds=2s", 400, "invalid value for \"seconds\" - must be a positive integer\n"},
      {"/debug/pprof/goroutine", 200, ""},
  };
  for (const Case& c : cases) {
    const Reply reply = Get(c.target);
    EXPECT_EQ(reply.status, c.status) << c.target;
    if (!c.body.empty()) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }

  // The serving process is this one, so its own cmdline is the expected body once the trailing
  // NUL, which ServeCommandLine also drops, is removed.
  std::string arguments = ReadProcFile("/proc/self/cmdline");
  arguments.pop_back();
  const Reply command_line = Get("/debug/pprof/cmdline");
  EXPECT_EQ(command_line.body, arguments);
  // Holds only when the test binary was started with at least one argument, since NULs remain only
  // between arguments.
  EXPECT_NE(command_line.body.find('\0'), std::string::npos) << "arguments are separated by NUL bytes";

  const Reply index = Get("/debug/pprof/");
  EXPECT_EQ(index.Header("content-type"), "text/html; charset=utf-8");
  for (const char* page :
       {"cmdline", "profile", "heap", "symbol", "goroutine", "trace", "block", "mutex", "threadcreate"}) {
    EXPECT_NE(index.body.find(common::Sprintf("<a href=\"%s\">", page)), std::string::npos) << page;
  }
}

TEST_F(PprofPagesTest, SymbolPageNamesProgramAddresses) {
  const auto probe = reinterpret_cast<std::uintptr_t>(&ZeltoSymbolProbe);
  const std::string named = common::Sprintf("%#x ZeltoSymbolProbe\n", probe);
  // 0x0 is skipped as zero and junk fails to parse; the hex and decimal forms name the same
  // address, so its line appears twice.
  const std::string asked = common::Sprintf("0x0+junk+%#x+%d", probe, probe);
  EXPECT_EQ(Get("/debug/pprof/symbol").body, "num_symbols: 1\n");
  EXPECT_EQ(Get("/debug/pprof/symbol?" + asked).body, "num_symbols: 1\n" + named + named);
  EXPECT_EQ(Get("/debug/pprof/symbol", "POST", asked).body, "num_symbols: 1\n" + named + named);
}

TEST_F(PprofPagesTest, ThreadPageListsThreadsAndTaskCounters) {
  common::OwnedModule<TaskCounters> counters;
  counters.Emplace();
  // readLoop is tracked twice and expected with count 2; errorRetry is tracked then untracked, and
  // the final check expects it absent.
  Track("j6.readLoop");
  Track("j6.readLoop");
  Track("vpn.errorRetry");
  Untrack("vpn.errorRetry");
  // The thread signals once its name is set and then waits on `finish` until the listing is
  // fetched, so it is alive and named during the request.
  std::promise<void> named_already;
  std::promise<void> finish;
  std::thread named([&named_already, done = finish.get_future()] {
    pthread_setname_np(pthread_self(), "probe-thread");
    named_already.set_value();
    done.wait();
  });
  named_already.get_future().wait();
  const std::string listing = Get("/debug/pprof/goroutine").body;
  finish.set_value();
  named.join();

  std::smatch count;
  ASSERT_TRUE(std::regex_search(listing, count, std::regex("^threads: (\\d+)\n")));
  const std::regex thread_line("^\\d+ [A-Za-z] [^\n]*$");
  int listed = 0;
  // Only the text before the blank line is the thread list; the lines after the count must each
  // match id, one-letter state and name, and their number must equal the count.
  std::istringstream lines(listing.substr(0, listing.find("\n\n")));
  std::string line;
  std::getline(lines, line);  // the count
  while (std::getline(lines, line)) listed += std::regex_match(line, thread_line) ? 1 : 0;
  EXPECT_EQ(listed, std::stoi(count[1])) << listing;
  EXPECT_GE(listed, 3) << "this thread, the network pool's and the named one";
  EXPECT_NE(listing.find(" probe-thread\n"), std::string::npos) << listing;
  EXPECT_TRUE(listing.ends_with("\n\ntask counters:\nj6.readLoop 2\n")) << listing;
}

TEST_F(PprofPagesTest, OneCPUProfileAtATime) {
  // The first recording runs on another thread while this one polls the profiler every
  // millisecond, for about two seconds at most, until it is enabled.
  auto first = std::async(std::launch::async, [port = server_->Port()] {
    return Fetch(port, {.target = "/debug/pprof/profile?seconds=1"});
  });
  ProfilerState state{};
  for (int i = 0; i < 2000 && !state.enabled; ++i) {
    std::this_thread::sleep_for(1ms);
    ProfilerGetCurrentState(&state);
  }
  ASSERT_TRUE(state.enabled);
  // While the first recording holds the CPU claim, a second one is answered 500 with the
  // recorder's busy message.
  const Reply second = Get("/debug/pprof/profile?seconds=1");
  EXPECT_EQ(second.status, 500);
  EXPECT_EQ(second.body, "Could not enable CPU profiling: cpu profiling already in use\n");

  const auto profile = first.get();
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->status, 200);
  EXPECT_EQ(profile->Header("content-type"), "application/octet-stream");
  EXPECT_EQ(profile->Header("content-disposition"), "attachment; filename=\"profile\"");
  // The header of gperftools' CPU profile: 0, 3 header words, version 0, sampling period (µs), 0.
  ASSERT_GE(profile->body.size(), 5 * sizeof(std::uintptr_t));
  std::uintptr_t header[5];
  std::memcpy(header, profile->body.data(), sizeof(header));
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  // Record's finish stops the profiler and the claim is released, so a further recording succeeds.
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled) << "the profiler is stopped after the recording";
  EXPECT_EQ(Get("/debug/pprof/profile?seconds=1").status, 200) << "and can record again";
}

TEST_F(PprofPagesTest, RecordingCutOffByAShutdownStopsTheProfilerAndLeavesNoFiles) {
  zelto::testing::ScopedTempDir temp;
  // TMPDIR moves the recorder's private folder into this directory, so any leftover file would
  // show up here.
  zelto::testing::ScopedEnv temp_env("TMPDIR", temp.path().string());
  // Four seconds stays under the 5-second limit but outlasts the 100 ms shutdown below.
  auto cut_off = std::async(std::launch::async, [port = server_->Port()] {
    return Fetch(port, {.target = "/debug/pprof/profile?seconds=4"});
  });
  ProfilerState state{};
  for (int i = 0; i < 2000 && !state.enabled; ++i) {
    std::this_thread::sleep_for(1ms);
    ProfilerGetCurrentState(&state);
  }
  ASSERT_TRUE(state.enabled);

  // Stop is expected to fail while the recording is still open, and the fetch to fail as well.
  // Destroying the waiting coroutine still stops the profiler through Record's Running guard, and
  // PrivateFolder's destructor removes its files.
  EXPECT_FALSE(server_->Stop(100ms));
  EXPECT_FALSE(cut_off.get());
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);
  EXPECT_TRUE(std::filesystem::is_empty(temp.path()));
}

// Without tcmalloc the heap pages say how to get a heap profile.
TEST_F(PprofPagesTest, HeapPagesWithoutTcmallocSayHowToGetOne) {
  // Without tcmalloc, both the snapshot and the recording form answer 501 with kNoHeapProfiler;
  // seconds=1 passes validation first.
  if (TcmallocPreloadedByTheTestRun()) GTEST_SKIP() << "tcmalloc serves the heap pages in this run";
  for (const char* target : {"/debug/pprof/heap", "/debug/pprof/heap?seconds=1"}) {
    const Reply reply = Get(target);
    EXPECT_EQ(reply.status, 501) << target;
    EXPECT_EQ(reply.body, std::string(kNoHeapProfiler) + "\n") << target;
  }
}

// A heap recording names the function that allocated during it, as the symbol page resolves its addresses.
TEST_F(PprofPagesTest, HeapRecordingShowsTheAllocatingFunction) {
  if (!TcmallocPreloadedByTheTestRun())
    GTEST_SKIP() << "heap profiles need tcmalloc preloaded (debug_test_tcmalloc)";
  // Looked up at run time in the preloaded tcmalloc, to check afterwards that the recording
  // stopped the heap profiler.
  const auto heap_profiler_running =
      reinterpret_cast<int (*)()>(::dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
  ASSERT_NE(heap_profiler_running, nullptr);
  EXPECT_EQ(Get("/debug/pprof/heap").status, 200) << "the sampled heap";

  std::atomic<bool> stop{false};
  // Allocates one 4096-byte block every 100 µs, up to 20000 blocks, and keeps them live until the
  // recording has returned.
  std::thread allocating([&stop] {
    std::vector<void*> blocks;
    for (int i = 0; i < 20000 && !stop; ++i) {
      blocks.push_back(ZeltoHeapProbe(4096));
      std::this_thread::sleep_for(100us);
    }
    while (!stop) std::this_thread::sleep_for(1ms);
    for (void* block : blocks) std::free(block);
  });
  const Reply heap = Get("/debug/pprof/heap?seconds=1");
  stop = true;
  allocating.join();

  EXPECT_EQ(heap.status, 200);
  EXPECT_EQ(heap.Header("content-disposition"), "attachment; filename=\"heap\"");
  ASSERT_TRUE(heap.body.starts_with("heap profile: ")) << heap.body.substr(0, 200);
  EXPECT_EQ(heap_profiler_running(), 0) << "the heap profiler is stopped after the recording";

  std::set<std::string> addresses;
  const std::regex address("0x[0-9a-f]+");
  // Addresses are taken only from the stacks before MAPPED_LIBRARIES and deduplicated by the set.
  // They are then joined with '+' and posted to the symbol page, which must name ZeltoHeapProbe.
  const std::string stacks = heap.body.substr(0, heap.body.find("MAPPED_LIBRARIES"));
  for (auto it = std::sregex_iterator(stacks.begin(), stacks.end(), address); it != std::sregex_iterator();
       ++it) {
    addresses.insert(it->str());
  }
  std::string asked;
  for (const std::string& a : addresses) asked += (asked.empty() ? "" : "+") + a;
  EXPECT_NE(Get("/debug/pprof/symbol", "POST", asked).body.find(" ZeltoHeapProbe\n"), std::string::npos);
}

}  // namespace
}  // namespace zelto::debug
