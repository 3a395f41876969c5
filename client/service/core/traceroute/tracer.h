// The ICMP traceroute: echo requests with rising TTLs to a target, each hop named by the backbone its
// address belongs to, and the route of the whole trace rated. One trace runs at a time in the process.
//
//   TraceResult result = DefaultTracer().Trace("198.51.100.2", {.MaxHops = 20, .Retries = 2}).first;
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/traceroute/route_type.h"

namespace zelto::traceroute {

using Duration = std::chrono::nanoseconds;

struct TraceOptions {
  int MaxHops = 0;      // 0: 30
  Duration Timeout{0};  // per probe; 0: 2 s
  int Retries = 0;      // probes per hop; 0: 3
  int PacketSize = 0;   // not used by the ICMP tracer
  int Port = 0;         // not used by the ICMP tracer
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
  common::Status Close() override { return {}; }
  bool SupportsICMP() override { return true; }
  TraceOutcome Trace(const std::string& host, const TraceOptions& options) override {
    return TraceWithCallback(host, options, nullptr);
  }
  TraceOutcome TraceWithCallback(const std::string& host, const TraceOptions& options,
                                 const HopCallback& onHop) override;

 private:
  std::mutex mu_;
};

// The process-wide tracer, made on first use.
Tracer& DefaultTracer();

// The route of a trace: the most frequent hop route type other than "unknown" (table order on ties), or
// "unknown" when no hop names one.
RouteType analyzeRouteFromHops(const std::vector<Hop>& hops);

}  // namespace zelto::traceroute
