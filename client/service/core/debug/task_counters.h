// Counters of long-lived background tasks by kind, so the periodic metrics log can show how many of each are
// alive and a leak shows up by name.
//
//   debug::Track("j6.readLoop");
//   ...                               // the task runs
//   debug::Untrack("j6.readLoop");
//
// Names in use: "vpn.errorRetry", "j6.readLoop", "j6.drainTimeout", "j6.degradedRetry". Safe from any thread;
// a counter is created on its first Track and lives as long as the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace zelto::debug {

// Adds 1 to the counter `name`, creating it first when needed.
void Track(std::string_view name);

// Subtracts 1 from the counter `name` when it exists (it may go below zero); an unknown name changes nothing.
void Untrack(std::string_view name);

// Every counter whose value is not 0, negative ones included. Each value is read atomically, but not all at
// one instant.
std::map<std::string, std::int64_t> GetCounts();

// GetCounts as one JSON object: "{}" when empty, else {"name":value,...}. Names are written unescaped; the
// names in use need no escaping.
std::string GetCountsJSON();

}  // namespace zelto::debug
