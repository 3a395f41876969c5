// The profiles gperftools takes of this process, as pprof reads them (google-pprof --text <program> <file>).
//
// CPU profiles come from libprofiler. Heap profiles come from tcmalloc, when the service was started with it
// preloaded (allocator.h); otherwise they answer kNoHeapProfiler. A heap profile is a sampled snapshot of the
// live heap (tcmalloc samples only when the process was started with TCMALLOC_SAMPLE_PARAMETER set, such as
// 524288; otherwise the profile says so and holds no data), or a recording of the allocations made over a
// number of seconds by the heap profiler.
//
// A recording waits on the caller's event loop; one of each kind runs at a time. If the waiting coroutine is
// destroyed (its server was shut down), the profiler is stopped all the same.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "client/service/common/error.h"

namespace zelto::debug {

// "cpu profiling already in use" while another CPU profile runs.
boost::asio::awaitable<common::Result<std::string>> RecordCPUProfile(std::chrono::seconds duration);

// Whether tcmalloc's heap profiler serves this process.
bool HeapProfiler();

// "heap profiling already in use" while another heap recording runs.
boost::asio::awaitable<common::Result<std::string>> RecordHeapProfile(std::chrono::seconds duration);

common::Result<std::string> SampledHeapProfile();

}  // namespace zelto::debug
