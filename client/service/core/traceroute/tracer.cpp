/*
 * TraceWithCallback resolves the host and fills in defaults for zero options. It hands an IPv4
 * address to traceICMP, then derives totals, the average RTT and per-hop route types from the
 * returned hops. A member mutex keeps traces one at a time. The tracer's own stop source and the
 * caller's token are chained into a per-trace stop source, so either one ends the probe loop. Stop
 * requests the stop, takes the same mutex so it returns only after a running trace ends, then
 * waits for leftover look-ups.
 */
#include "client/service/core/traceroute/tracer.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <functional>
#include <map>

#include "client/service/common/format.h"
#include "client/service/core/traceroute/icmp_probe.h"
#include "client/service/log/log.h"

namespace zelto::traceroute {
namespace {

using common::Error;
using common::Result;

constexpr int kDefaultMaxHops = 30;
constexpr Duration kDefaultTimeout = std::chrono::seconds(2);
constexpr int kDefaultRetries = 3;

struct ResolvedTarget {
  in_addr address{};
  bool ipv6 = false;
};

// An IP literal as it is; a name by its first IPv4 address.
Result<ResolvedTarget> resolveTarget(const std::string& host) {
  ResolvedTarget target;
  if (inet_pton(AF_INET, host.c_str(), &target.address) == 1) return target;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    target.ipv6 = true;
    return target;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  const int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // Status 0 with an empty list and the no-name codes all read "no addresses found"; other codes
  // keep the resolver's own text.
  if (status != 0 || found == nullptr) {
    const std::string reason = status == 0 || status == EAI_NONAME || status == EAI_NODATA
                                   ? "no addresses found"
                                   : gai_strerror(status);
    if (found != nullptr) freeaddrinfo(found);
    return common::Errorf("lookup %s: %s", host, reason);
  }
  // The hints limit results to AF_INET, so the first entry's address is a sockaddr_in.
  target.address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return target;
}

double WholeMicrosAsMs(Duration d) {
  // Truncates to whole microseconds before dividing: 1234567 ns becomes 1234 us, reported as 1.234
  // ms.
  return static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(d).count()) / 1000;
}

void logTraceComplete(const TraceResult& result) {
  if (!result.Error.empty()) {
    log::Error("[traceroute] Trace to %s failed: %s", result.Target, result.Error);
  } else {
    log::Info("[traceroute] Trace to %s complete: %d hops, route=%s, avgRTT=%v", result.Target,
              result.TotalHops, result.routeType.Key(), result.AvgRTT);
  }
}

}  // namespace

RouteType analyzeRouteFromHops(const std::vector<Hop>& hops) {
  std::map<std::string, int> counts;
  for (const auto& hop : hops) {
    if (!hop.routeType.Empty() && hop.routeType != kRouteUnknown) ++counts[hop.routeType.Key()];
  }
  RouteType best = kRouteUnknown;
  int best_count = 0;
  // Walking the table rather than the map settles ties in table order, since only a strictly
  // larger count replaces the best.
  for (const auto& entry : routeTypeTable()) {
    const auto it = counts.find(entry.Type.Key());
    if (it != counts.end() && it->second > best_count) {
      best = entry.Type;
      best_count = it->second;
    }
  }
  return best;
}

WindowsTracer::WindowsTracer(common::BlockingPool& lookups, std::chrono::milliseconds name_wait)
    : names_(lookups, name_wait) {}

WindowsTracer::~WindowsTracer() {
  Stop();
}

void WindowsTracer::Stop() {
  // The request comes before the lock so a running trace sees it and frees the mutex; locking
  // first would wait out the whole trace.
  stopping_.request_stop();
  std::lock_guard lock(mu_);
  names_.Wait();
}

TraceOutcome WindowsTracer::TraceWithCallback(const std::string& host, const TraceOptions& options,
                                              const HopCallback& onHop) {
  std::lock_guard lock(mu_);
  // The trace ends on the caller's signal or on the tracer's own stop.
  std::stop_source trace_stop;
  const auto end_trace = [&trace_stop] { trace_stop.request_stop(); };
  // If a token is already stopped, the callback runs during construction, so the trace ends at
  // once; both callbacks deregister when the trace returns.
  const std::stop_callback<std::function<void()>> on_tracer_stop(stopping_.get_token(), end_trace);
  const std::stop_callback<std::function<void()>> on_caller_stop(options.Stop, end_trace);
  const int max_hops = options.MaxHops > 0 ? options.MaxHops : kDefaultMaxHops;
  const Duration timeout = options.Timeout > Duration::zero() ? options.Timeout : kDefaultTimeout;
  const int retries = options.Retries > 0 ? options.Retries : kDefaultRetries;
  log::Info("[traceroute] Starting trace to %s (maxHops=%d, timeout=%v)", host, max_hops, timeout);
  const auto started = std::chrono::steady_clock::now();

  TraceResult result;
  result.Target = host;
  result.StartTime = std::chrono::system_clock::now();
  auto target = resolveTarget(host);
  if (!target) {
    result.TotalDuration = std::chrono::steady_clock::now() - started;
    result.DurationMs = static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(result.TotalDuration).count());
    result.Error = common::Sprintf("failed to resolve target: %v", target.error());
    logTraceComplete(result);
    return {result, Error(result.Error)};
  }
  ProbeOutcome probe;
  if (target->ipv6) {
    // The probe speaks ICMPv4 only.
    probe.error = common::Errorf("IPv6 target %s is not supported", host);
  } else {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target->address, text, sizeof text);
    result.TargetIP = text;
    probe = traceICMP(target->address, onHop, max_hops, timeout, retries, names_, trace_stop.get_token());
  }

  result.Hops = std::move(probe.hops);
  result.TotalHops = static_cast<int>(result.Hops.size());
  result.TotalDuration = std::chrono::steady_clock::now() - started;
  result.DurationMs = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(result.TotalDuration).count());
  if (!result.Hops.empty()) {
    const Hop& last = result.Hops.back();
    // True only when the last hop answered from the resolved address; a trace cut off by maxHops
    // or a stop stays false.
    result.ReachedTarget = !last.Timeout && last.IP == result.TargetIP;
  }
  Duration sum{0};
  int64_t answered = 0;
  for (auto& hop : result.Hops) {
    // Timed-out hops and zero RTTs stay out of the average: 1 ms, 3 ms and a time-out give 2 ms.
    if (!hop.Timeout && hop.RTT > Duration::zero()) {
      sum += hop.RTT;
      ++answered;
    }
    if (!hop.IP.empty() && !hop.Timeout) hop.routeType = ClassifyHopIP(hop.IP);
  }
  if (answered > 0) result.AvgRTT = sum / answered;
  result.AvgRTTMs = WholeMicrosAsMs(result.AvgRTT);
  // A probe failure keeps the hops gathered and leaves the pair's error empty; only a resolve
  // failure sets that.
  if (probe.error) result.Error = probe.error->Message();
  result.routeType = analyzeRouteFromHops(result.Hops);
  result.RouteQuality = result.routeType.Quality();
  logTraceComplete(result);
  return {result, std::nullopt};
}

}  // namespace zelto::traceroute
