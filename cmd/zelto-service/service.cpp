#include "cmd/zelto-service/service.h"

#include <optional>
#include <utility>

#include "client/service/api/client.h"
#include "client/service/api/entry_discovery.h"
#include "client/service/common/http/http_client.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/config/config.h"
#include "client/service/core/control/actions/actions.h"
#include "client/service/core/control/actions/log_and_memory_actions.h"
#include "client/service/core/control/http/metrics.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/core/control/vpn/vpn_state_file.h"
#include "client/service/core/control/vpn/vpn_wiring.h"
#include "client/service/core/debug/memory_stats.h"
#include "client/service/core/debug/profiling_server.h"
#include "client/service/core/dns/global_manager.h"
#include "client/service/core/dns/manager_config.h"
#include "client/service/core/dns/rule_routes.h"
#include "client/service/core/gateway/gateway.h"
#include "client/service/core/geoip/geoip.h"
#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/network_provider.h"
#include "client/service/core/network/tun/dial/startup_binding.h"
#include "client/service/core/network/tun/dial/tunnel_tcp_dialer.h"
#include "client/service/core/network/tun/stack/tun_capture.h"
#include "client/service/core/route/default_routes.h"
#include "client/service/core/rule/engine.h"
#include "client/service/core/rule/updater.h"
#include "client/service/log/log.h"
#include "cmd/zelto-service/error_reporting.h"
#include "cmd/zelto-service/process_monitor.h"

namespace zelto::cmd {
namespace {

// The network pool carries every socket, timer and tunnel, and the capture's flows; the blocking pool every
// call that blocks. One thread: a message handed from task to task then never waits for another thread to
// wake (a second thread was woken for each socket event and cost latency and CPU, not throughput: the tunnel
// server is the limit).
constexpr int kNetworkThreads = 1;
constexpr int kBlockingThreads = 8;
constexpr std::chrono::seconds kBlockingLinger{5};

constexpr char kDesktopImageName[] = "zelto-desktop.exe";

// Nobody is left to show a VPN whose desktop program crashed or was killed.
void onDesktopProcessLost() {
  log::Warn("[daemon] Desktop process '%s' lost, stopping VPN...", kDesktopImageName);
  control::VPNManager& manager = control::GetVPNManager();
  if (!manager.IsRunning()) return;
  if (common::Status stopped = manager.Stop(); stopped) {
    log::Info("[daemon] VPN stopped successfully after desktop process lost");
  } else {
    log::Error("[daemon] Failed to stop VPN after desktop process lost: %v", stopped.error());
  }
}

nlohmann::ordered_json DNSSection() {
  const dns::MetricsSnapshot counters = dns::GetDNSMetrics();
  const dns::CacheStats cache = dns::GetDNSCacheStats();
  nlohmann::ordered_json cache_json = nlohmann::ordered_json::object();
  cache_json["entries"] = cache.entries;
  cache_json["max_entries"] = cache.max_entries;
  cache_json["hit_count"] = cache.hit_count;
  cache_json["miss_count"] = cache.miss_count;
  cache_json["hit_rate"] = cache.hit_rate;
  return control::DNSMetricsJSON(counters.TotalRequests, counters.NoiseFiltered, counters.CacheHits,
                                 counters.UpstreamQueries, counters.Errors, std::move(cache_json));
}

std::optional<nlohmann::ordered_json> TUNSection() {
  std::shared_ptr<network::NetworkProvider> provider = network::GetProvider();
  if (!provider) return std::nullopt;
  const network::NetworkInfo info = provider->GetInfo();
  nlohmann::ordered_json tun = nlohmann::ordered_json::object();
  tun["virtual_ip"] = info.VirtualIP;
  tun["virtual_dns"] = info.VirtualDNS;
  tun["device_name"] = info.DeviceName;
  tun["mtu"] = info.MTU;
  tun["dialer"] = {{"interface_name", info.InterfaceName},
                   {"interface_index", info.InterfaceIndex},
                   {"routing_mark", info.RoutingMark}};
  return tun;
}

// Closed connections leave their memory free in the allocator: after a storm of them it goes back to the
// system at once rather than at the next metrics run, from the blocking pool (a trim walks the whole heap).
std::function<void()> ReleaseFreeMemoryOn(common::BlockingPool& pool) {
  return [&pool] { pool.Post([] { debug::ReleaseFreeMemory(); }); };
}

}  // namespace

std::size_t StartStages(const std::vector<ServiceStage>& stages) {
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if (!stages[i].starting.empty()) log::Debug("%s", stages[i].starting);
    if (stages[i].start && !stages[i].start()) {
      log::Error("%s failed", stages[i].starting);
      StopStages(stages, i);
      return i;
    }
  }
  return stages.size();
}

void StopStages(const std::vector<ServiceStage>& stages, std::size_t started) {
  for (std::size_t i = started; i-- > 0;) {
    if (!stages[i].stop) continue;
    if (!stages[i].stopping.empty()) log::Debug("%s", stages[i].stopping);
    stages[i].stop();
  }
}

Service::Service(platform::PassedListeners passed)
    : network_(kNetworkThreads, "net"),
      blocking_(kBlockingThreads, std::chrono::duration_cast<std::chrono::milliseconds>(kBlockingLinger),
                "blocking"),
      passed_(std::move(passed)) {
  modules_.actions.Emplace();
}

Service::~Service() {
  Stop();
}

// Find: the service's run (main) installs them for longer than the service lives; a service built elsewhere
// (a test) has none to end.
void Service::EndOutboundRequests() {
  if (auto* outbound = common::Owned<common::http::OutboundRequests>::Find()) outbound->End();
}

// The order is load-bearing: the state saver's first use of the data directory fixes it (and creates the
// storage folders) before any other module reads storage.
std::vector<ServiceStage> Service::Stages() {
  std::vector<ServiceStage> stages;
  stages.push_back({"",
                    [this] {
                      modules_.data_settings.Emplace();
                      modules_.config_state.Emplace();
                      modules_.task_counters.Emplace();
                      modules_.memory.Emplace();
                      modules_.tls_contexts.Emplace();
                      return true;
                    },
                    "",
                    [this] {
                      modules_.tls_contexts.Reset();
                      modules_.memory.Reset();
                      modules_.task_counters.Reset();
                      modules_.config_state.Reset();
                      modules_.data_settings.Reset();
                    }});
  // The traffic-capture package binds the interface-bound dialer as it loads, before any module dials.
  stages.push_back({"[daemon] Binding the interface-bound dialer...",
                    [this] {
                      modules_.dialer.Emplace();
                      modules_.udp_breaker.Emplace();
                      tun::BindDefaultDialerAtStartup();
                      network::initRouteManager();
                      modules_.tunnel_dialer.Emplace(tun::NewTunnelTCPDialer(tun::DefaultDialer()));
                      modules_.tunnel_trust.Emplace();
                      return true;
                    },
                    "",
                    [this] {
                      modules_.tunnel_trust.Reset();
                      modules_.tunnel_dialer.Reset();
                      modules_.udp_breaker.Reset();
                      modules_.dialer.Reset();
                    }});
  stages.push_back({"",
                    [this] {
                      modules_.routes.Emplace(route::PlatformNetworkOperations());
                      return true;
                    },
                    "", [this] { modules_.routes.Reset(); }});
  stages.push_back({"[daemon] Initializing network provider...",
                    [this] {
                      modules_.dns.Emplace(dns::DefaultManagerConfig(), dns::RuleSetRoutes(),
                                           dns::CleanupThreads{network_.executor(), &blocking_});
                      // Started here, so that a VPN's start and stop leave the thread count as it was.
                      modules_.lwip.Emplace();
                      // Its flows run on the network pool, whose threads were born in the namespace flows
                      // leave from; a flow and the tunnel it goes through then hand over without a thread
                      // switch.
                      network::CapturePackageDeps capture_deps;
                      capture_deps.executor = network_.executor();
                      capture_deps.after_flow_drop = ReleaseFreeMemoryOn(blocking_);
                      modules_.capture.Emplace(std::move(capture_deps));
                      modules_.providers.Emplace();
                      network::SetProvider(std::make_shared<network::TUNProvider>(*modules_.capture));
                      log::Debug("[daemon] Network provider initialized (type=%s)",
                                 network::kTUNProviderType);
                      return true;
                    },
                    "",
                    [this] {
                      modules_.providers.Reset();
                      modules_.capture.Reset();
                      modules_.lwip.Reset();
                      modules_.dns.Reset();
                    }});
  stages.push_back({"[daemon] Initializing state saver...",
                    [this] {
                      modules_.state_saver.Emplace(control::SystemClock());
                      if (common::Status initialized = control::InitStateSaver(); !initialized) {
                        log::Error("[daemon] Failed to init state saver: %v", initialized.error());
                      }
                      // A run that was killed while connected left the system's DNS pointing at the tunnel;
                      // its kept original lives in the data directory fixed just above.
                      route::SystemDefaultRoutes().RestoreDnsAfterUncleanExit();
                      return true;
                    },
                    "", [this] { modules_.state_saver.Reset(); }});
  // The rule modules exist before the entry discovery, whose callback below may be the first to use them, and
  // stay until it has stopped.
  stages.push_back({"",
                    [this] {
                      rule::RuleDownloads& downloads = modules_.rule_downloads.Emplace();
                      rule::PendingRuleUpdates& pending = modules_.rule_pending.Emplace();
                      rule::RuleUpdater& updater =
                          modules_.rule_updater.Emplace(network_.executor(), blocking_, downloads, pending);
                      modules_.rule_engine.Emplace(pending, &updater);
                      return true;
                    },
                    "",
                    [this] {
                      modules_.rule_engine.Reset();
                      modules_.rule_updater.Reset();
                      modules_.rule_pending.Reset();
                      modules_.rule_downloads.Reset();
                    }});
  // The stored entry's host reaches the callback as soon as the discovery starts, so it is registered
  // first: the cloud API stays reachable outside the tunnel.
  stages.push_back({"[daemon] Setting antiblock direct domain callback...",
                    [this] {
                      modules_.entry_discovery.Emplace(api::ProcessDiscoveryOptions())
                          .SetDirectDomainCallback([](const std::string& host) {
                            rule::AddDirectDomain(std::vector<std::string>{host});
                          });
                      return true;
                    },
                    "", [this] { modules_.entry_discovery.Reset(); }});
  stages.push_back({"[daemon] Initializing antiblock...",
                    [this] {
                      modules_.entry_discovery->EnsureInitialized();
                      modules_.api_client.Emplace(api::DefaultClientTimeout());
                      return true;
                    },
                    "[daemon] Stopping antiblock...",
                    [this] {
                      modules_.api_client.Reset();
                      modules_.entry_discovery->Stop();
                    }});
  stages.push_back({"[daemon] Initializing rule system...",
                    [this] {
                      modules_.rule_engine->EnsureInitialized();
                      return true;
                    },
                    "[daemon] Stopping rule updates...", [this] { modules_.rule_updater->Stop(); }});
  stages.push_back({"[daemon] Initializing GeoIP...",
                    [this] {
                      modules_.geoip.Emplace().EnsureInitialized();
                      return true;
                    },
                    "[daemon] Stopping GeoIP download...", [this] { modules_.geoip.Reset(); }});
  stages.push_back({"",
                    [this] {
                      modules_.watcher.Emplace(gateway::WatcherThreads{network_.executor(), &blocking_});
                      return true;
                    },
                    "", [this] { modules_.watcher.Reset(); }});
  // The VPN manager comes into being here, disconnected, on the tunnel client and the registered
  // provider, with its network-change callback registered.
  stages.push_back({"[daemon] Initializing VPN manager...",
                    [this] {
                      control::VPNManager& manager =
                          modules_.vpn.Emplace(control::RealVPNManagerDeps(network_.executor(), blocking_));
                      log::Info("[VPNManager] Global instance created");
                      manager.WatchNetworkChanges();
                      return true;
                    },
                    "[daemon] Stopping VPN manager...",
                    [this] {
                      control::StopAutoReconnectCheck();
                      modules_.vpn.Reset();
                    }});
  stages.push_back({"[daemon] Starting metrics logger...",
                    [this] {
                      modules_.metrics_sources.Emplace(control::MetricsSources{DNSSection, TUNSection});
                      modules_.metrics_logger = control::StartMetricsLogger(network_.executor(), blocking_);
                      return true;
                    },
                    "[daemon] Stopping metrics logger...",
                    [this] {
                      modules_.metrics_logger.reset();
                      modules_.metrics_sources.Reset();
                    }});
  stages.push_back({"[daemon] Registering desktop process monitor...",
                    [this] {
                      modules_.process_monitor.Emplace(
                          isProcessRunning, ProcessMonitorThreads{network_.executor(), &blocking_});
                      onProcessLost(kDesktopImageName, onDesktopProcessLost);
                      return true;
                    },
                    "[daemon] Stopping process monitor...", [this] { modules_.process_monitor.Reset(); }});
  // The VPN commands' queue; on the way down the queued commands run out, then the VPN stops here, before
  // the process monitor and the modules it runs on.
  stages.push_back({"",
                    [this] {
                      modules_.vpn_commands.Emplace(blocking_);
                      return true;
                    },
                    "",
                    [this] {
                      modules_.vpn_commands.Reset();
                      if (control::VPNManager& manager = control::GetVPNManager(); manager.IsRunning()) {
                        log::Info("[daemon] Stopping VPN service before cleanup...");
                        if (common::Status stopped = manager.Stop(); stopped) {
                          log::Info("[daemon] VPN service stopped successfully");
                        } else {
                          log::Error("[daemon] Failed to stop VPN service: %v", stopped.error());
                        }
                      }
                    }});
  // The background runs the interface starts and polls; they end before the pools they run on.
  stages.push_back({"[daemon] Starting speed test and route diagnosis runners...",
                    [this] {
                      traceroute::WindowsTracer& tracer = modules_.tracer.Emplace(blocking_);
                      modules_.diagnosis.Emplace(blocking_, control::DefaultDiagnoseDeps(tracer));
                      modules_.speedtest.Emplace(blocking_);
                      return true;
                    },
                    "[daemon] Stopping speed test and route diagnosis...",
                    [this] {
                      modules_.speedtest.Reset();
                      modules_.diagnosis.Reset();
                      modules_.tracer.Reset();
                    }});
  stages.push_back({"[daemon] Starting profiling server...",
                    [this] {
                      const auto address = debug::ServiceProfilingAddress();
                      std::optional<int> passed = passed_.Take(address);
                      // Its unit's socket could not listen (another program on the port): no profiling.
                      if (!passed && !passed_.OwnListenersAllowed()) {
                        log::Warn("[daemon] No socket handed over for the profiling server: it stays off");
                        return true;
                      }
                      modules_.profiling.Emplace(address, passed).Start(network_.executor());
                      return true;
                    },
                    "[daemon] Stopping profiling server...", [this] { modules_.profiling.Reset(); }});
  return stages;
}

bool Service::Start() {
  log::Info("[daemon] Initializing core modules");
  stages_ = Stages();
  started_ = StartStages(stages_);
  if (started_ != stages_.size()) return false;
  log::Info("[daemon] Core modules initialized successfully");

  // The interface comes last, on modules that are all up, and goes first.
  log::Info("Starting HTTP server...");
  http_server_ =
      control::NewHTTPServer({network_.executor()}, passed_.Take(control::ServiceControlAddress()));
  // The port being taken (another instance) is the common case; the service manager restarts us.
  // The process then ends at once, as another instance serves.
  if (!http_server_->Start()) return false;
  AddLifecycleBreadcrumb("http server started");
  log::Info("HTTP server started successfully");
  return true;
}

void Service::Stop() {
  EndOutboundRequests();
  if (http_server_) {
    if (common::Status stopped = http_server_->Stop(); !stopped) {
      log::Error("Failed to stop HTTP server: %v", stopped.error());
    }
    http_server_.reset();
  }
  if (started_ > 0) {
    log::Info("[daemon] Cleaning up resources...");
    StopStages(stages_, started_);
    started_ = 0;
    log::Info("[daemon] Cleanup completed");
  }
  blocking_.Stop();
  network_.Stop();
}

}  // namespace zelto::cmd
