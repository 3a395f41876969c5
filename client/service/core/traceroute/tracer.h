// The ICMP traceroute: echo requests with rising TTLs to a target, each hop named by the backbone its
// address belongs to, and the route of the whole trace rated. One trace runs at a time on a tracer.
//
//   WindowsTracer tracer(blocking);
//   TraceResult result = tracer.Trace("198.51.100.2", {.MaxHops = 20, .Retries = 2}).first;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/traceroute/reverse_lookup.h"
#include "client/service/core/traceroute/route_type.h"

namespace zelto::traceroute {

using Duration = std::chrono::nanoseconds;

struct TraceOptions {
  int MaxHops = 0;         // 0: 30
  Duration Timeout{0};     // per probe; 0: 2 s
  int Retries = 0;         // probes per hop; 0: 3
  int PacketSize = 0;      // not used by the ICMP tracer
  int Port = 0;            // not used by the ICMP tracer
  std::stop_token Stop{};  // a request ends the trace at once, with the hops seen so far
};

struct Hop {
  int TTL = 0;
  std::string IP;  // empty on time-out
  std::string Hostname;
  Duration RTT{0};
  double RTTMs = 0;
  RouteType routeType;  // empty for a hop that timed out
  bool Timeout = false;
};

struct TraceResult {
  std::string Target;
  std::string TargetIP;
  std::vector<Hop> Hops;
  int TotalHops = 0;
  bool ReachedTarget = false;
  RouteType routeType{"unknown"};
  int RouteQuality = 1;
  Duration AvgRTT{0};
  double AvgRTTMs = 0;
  std::chrono::system_clock::time_point StartTime;
  Duration TotalDuration{0};
  double DurationMs = 0;
  std::string Error;
};

using HopCallback = std::function<void(const Hop&)>;
using TraceOutcome = std::pair<TraceResult, std::optional<common::Error>>;

class Tracer {
 public:
  virtual ~Tracer() = default;
  virtual common::Status Close() = 0;
  virtual bool SupportsICMP() = 0;
  // The error is set only when the target cannot be resolved; probe failures are in the result's Error.
  virtual TraceOutcome Trace(const std::string& host, const TraceOptions& options) = 0;
  virtual TraceOutcome TraceWithCallback(const std::string& host, const TraceOptions& options,
                                         const HopCallback& onHop) = 0;
};

class WindowsTracer final : public Tracer {
 public:
  // Names the hops by look-ups on `lookups`, waiting at most `name_wait` for each name.
  explicit WindowsTracer(common::BlockingPool& lookups,
                         std::chrono::milliseconds name_wait = std::chrono::milliseconds(500));
  ~WindowsTracer() override;  // Stop
  WindowsTracer(const WindowsTracer&) = delete;
  WindowsTracer& operator=(const WindowsTracer&) = delete;

  common::Status Close() override { return {}; }
  bool SupportsICMP() override { return true; }
  TraceOutcome Trace(const std::string& host, const TraceOptions& options) override {
    return TraceWithCallback(host, options, nullptr);
  }
  TraceOutcome TraceWithCallback(const std::string& host, const TraceOptions& options,
                                 const HopCallback& onHop) override;

  // Ends a trace in progress and waits for it and for the look-ups still running; later traces end at once.
  void Stop();

 private:
  std::stop_source stopping_;
  std::mutex mu_;  // one trace at a time
  ReverseLookups names_;
};

// The route of a trace: the most frequent hop route type other than "unknown" (table order on ties), or
// "unknown" when no hop names one.
RouteType analyzeRouteFromHops(const std::vector<Hop>& hops);

}  // namespace zelto::traceroute
