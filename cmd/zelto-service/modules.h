// Every module the service runs, owned in one record in start order. Each member is filled by its start
// stage (service.cpp) and emptied by its stop, in reverse order, so that a module's threads end with it;
// while a member is filled it is installed as the module's process-wide instance (common::Owned), which is
// what the module's accessor (GetVPNManager and the like) reads.
#pragma once

#include <memory>

#include "client/service/common/data_settings.h"
#include "client/service/common/http/http_connection.h"
#include "client/service/common/owned.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/config/config_state.h"
#include "client/service/core/control/actions/route_diagnosis.h"
#include "client/service/core/control/actions/vpn_command_queue.h"
#include "client/service/core/control/http/metrics.h"
#include "client/service/core/control/http/router.h"
#include "client/service/core/control/vpn/vpn_manager.h"
#include "client/service/core/control/vpn/vpn_state_file.h"
#include "client/service/core/debug/memory_stats.h"
#include "client/service/core/debug/profiling_server.h"
#include "client/service/core/debug/task_counters.h"
#include "client/service/core/dns/dns_manager.h"
#include "client/service/core/gateway/gateway.h"
#include "client/service/core/network/capture_package.h"
#include "client/service/core/network/provider_registry.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/core/network/tun/dispatch/udp_breaker.h"
#include "client/service/core/network/tun/stack/lwip_thread.h"
#include "client/service/core/route/default_routes.h"
#include "client/service/core/rule/engine.h"
#include "client/service/core/rule/providers_download.h"
#include "client/service/core/rule/updater.h"
#include "client/service/core/rule/updater_pending.h"
#include "client/service/core/speedtest/runner.h"
#include "client/service/core/traceroute/tracer.h"
#include "cmd/zelto-service/process_monitor.h"

namespace zelto::cmd {

struct Modules {
  // Filled as the service is built: every action is registered before Start, whose HTTP server seals it.
  common::OwnedModule<control::ActionTable> actions;
  // The settings every module reads: the data folders, the storage lock, the configuration's state.
  common::OwnedModule<common::DataSettings> data_settings;
  common::OwnedModule<config::ConfigState> config_state;
  // What every later module reports into: its tasks by name, the collections of its memory.
  common::OwnedModule<debug::TaskCounters> task_counters;
  common::OwnedModule<debug::ProcessMemory> memory;
  // The TLS contexts the modules' requests share.
  common::OwnedModule<common::http::TlsContexts> tls_contexts;
  // The interface-bound dialer and the breaker of its direct UDP sockets, bound before any module dials.
  common::OwnedModule<tun::BoundDialer> dialer;
  common::OwnedModule<tun::udpCircuitBreaker> udp_breaker;
  // The machine's default routes: the capture drives them, start-up repairs what a killed run left.
  common::OwnedModule<route::DefaultRoutes> routes;
  // Traffic capture: the DNS manager its flows reach, lwIP's thread its stacks need, the capture package,
  // and the provider slot the VPN manager drives the capture through.
  common::OwnedModule<dns::DNSManager> dns;
  common::OwnedModule<tun::LwipThread> lwip;
  common::OwnedModule<network::TunCapturePackage> capture;
  common::OwnedModule<network::ProviderRegistry> providers;
  common::OwnedModule<control::StateSaver> state_saver;
  // The routing rules and their updates; the updates fan out on the downloads' threads.
  common::OwnedModule<rule::RuleDownloads> rule_downloads;
  common::OwnedModule<rule::PendingRuleUpdates> rule_pending;
  common::OwnedModule<rule::RuleUpdater> rule_updater;
  common::OwnedModule<rule::RuleEngine> rule_engine;
  // The network-change watcher the VPN manager registers with.
  common::OwnedModule<gateway::MachineWatcher, gateway::Watcher> watcher;
  common::OwnedModule<control::VPNManager> vpn;
  common::OwnedModule<control::MetricsSources> metrics_sources;
  common::OwnedModule<ProcessMonitor> process_monitor;
  // After every other user of the VPN manager: on the way down the queued commands run out before the VPN
  // stops.
  common::OwnedModule<control::VPNCommandQueue> vpn_commands;
  // The background runs the interface starts and polls.
  common::OwnedModule<traceroute::WindowsTracer> tracer;
  common::OwnedModule<control::DiagnoseRunner> diagnosis;
  common::OwnedModule<speedtest::SpeedtestRunner> speedtest;
  std::unique_ptr<common::PeriodicJob> metrics_logger;
  common::OwnedModule<debug::ProfilingEndpoint> profiling;
};

}  // namespace zelto::cmd
