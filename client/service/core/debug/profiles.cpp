#include "client/service/core/debug/profiles.h"

#include <gperftools/profiler.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "client/service/common/format.h"
#include "client/service/core/debug/allocator.h"

namespace zelto::debug {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// A folder only this user can enter, for the files the profilers write; removed with its content.
class PrivateFolder {
 public:
  static common::Result<std::unique_ptr<PrivateFolder>> Create() {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "zelto-pprof-XXXXXX").string();
    if (ec || ::mkdtemp(pattern.data()) == nullptr) {
      return common::PathError("mkdtemp", pattern, ec ? ec.value() : errno);
    }
    return std::unique_ptr<PrivateFolder>(new PrivateFolder(pattern));
  }
  ~PrivateFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

common::Result<std::string> ReadWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::PathError("open", path.string(), errno);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The heap profiler numbers its dumps "heap.0001.heap", "heap.0002.heap", ...; the last one is wanted.
common::Result<std::string> ReadLastDump(const fs::path& folder) {
  fs::path last;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".heap" && entry.path() > last) last = entry.path();
  }
  if (last.empty()) return common::Error("heap profile was not written");
  return ReadWholeFile(last);
}

// One profiler of gperftools that records between a start and a finish. `start` answers false when the
// profiler is taken (started by someone else, such as an environment variable at process start).
struct Recorder {
  std::string_view busy;
  bool (*start)(const fs::path& folder);
  common::Result<std::string> (*finish)(const fs::path& folder);
  std::atomic_flag* claimed;
};

std::atomic_flag cpu_claimed;
std::atomic_flag heap_claimed;

const Recorder kCPURecorder{
    "cpu profiling already in use",
    [](const fs::path& folder) { return ::ProfilerStart((folder / "cpu.prof").c_str()) != 0; },
    [](const fs::path& folder) {
      ::ProfilerStop();  // flushes and closes the file
      return ReadWholeFile(folder / "cpu.prof");
    },
    &cpu_claimed,
};

// Only used when tcmalloc's heap profiler is at hand (HeapProfiler answers it).
const Recorder kHeapRecorder{
    "heap profiling already in use",
    [](const fs::path& folder) {
      const Tcmalloc& tcmalloc = *PreloadedTcmalloc();
      if (tcmalloc.is_heap_profiler_running()) return false;
      // The prefix only names the files of the periodic dumps, which stay in the private folder.
      tcmalloc.heap_profiler_start((folder / "heap").c_str());
      return tcmalloc.is_heap_profiler_running() != 0;
    },
    [](const fs::path& folder) -> common::Result<std::string> {
      const Tcmalloc& tcmalloc = *PreloadedTcmalloc();
      // Through a file: the buffer GetHeapProfile returns would itself show up in the profile.
      tcmalloc.heap_profiler_dump("profiling page");
      tcmalloc.heap_profiler_stop();
      return ReadLastDump(folder);
    },
    &heap_claimed,
};

asio::awaitable<common::Result<std::string>> Record(const Recorder& recorder, std::chrono::seconds duration) {
  if (recorder.claimed->test_and_set()) co_return common::Error(std::string(recorder.busy));
  const std::unique_ptr<std::atomic_flag, void (*)(std::atomic_flag*)> claim(
      recorder.claimed, [](std::atomic_flag* flag) { flag->clear(); });

  auto folder = PrivateFolder::Create();
  if (!folder) co_return folder.error();
  if (!recorder.start((*folder)->path())) co_return common::Error(std::string(recorder.busy));

  // Finishes the recording also when the coroutine is destroyed while it waits.
  struct Running {
    const Recorder& recorder;
    const fs::path& folder;
    bool finished = false;
    common::Result<std::string> Finish() {
      finished = true;
      return recorder.finish(folder);
    }
    ~Running() {
      if (!finished) (void)recorder.finish(folder);
    }
  } running{recorder, (*folder)->path()};

  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return running.Finish();
}

asio::awaitable<common::Result<std::string>> Refusal(common::Error error) {
  co_return error;
}

}  // namespace

asio::awaitable<common::Result<std::string>> RecordCPUProfile(std::chrono::seconds duration) {
  return Record(kCPURecorder, duration);
}

bool HeapProfiler() {
  const Tcmalloc* tcmalloc = PreloadedTcmalloc();
  return tcmalloc != nullptr && tcmalloc->HasHeapProfiler();
}

asio::awaitable<common::Result<std::string>> RecordHeapProfile(std::chrono::seconds duration) {
  if (!HeapProfiler()) return Refusal(common::Error(kNoHeapProfiler));
  return Record(kHeapRecorder, duration);
}

common::Result<std::string> SampledHeapProfile() {
  if (!HeapProfiler()) return common::Error(kNoHeapProfiler);
  return PreloadedTcmalloc()->HeapSample();
}

}  // namespace zelto::debug
