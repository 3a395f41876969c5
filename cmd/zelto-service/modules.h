// Every module the service runs, owned in one record in start order. Each member is filled by its start
// stage (service.cpp) and emptied by its stop, in reverse order, so that a module's threads end with it;
// while a member is filled it is installed as the module's process-wide instance (common::Owned), which is
// what the module's accessor (GetVPNManager and the like) reads.
#pragma once

#include <memory>

#include "client/service/api/client.h"
#include "client/service/api/entry_discovery.h"
#include "client/service/common/owned.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/control/actions/route_diagnosis.h"
#include "client/service/core/geoip/geoip.h"
#include "client/service/core/j6/tcp_dialer.h"
#include "client/service/core/j6/websocket/ca_pool.h"
#include "client/service/core/speedtest/runner.h"
#include "client/service/core/traceroute/tracer.h"

namespace zelto::cmd {

struct Modules {
  // How tunnel connections are made, before any module dials.
  common::OwnedModule<j6::InstalledTCPDialer> tunnel_dialer;
  common::OwnedModule<j6::TunnelTrust> tunnel_trust;
  // The cloud API: where it lives, then the client that calls it.
  common::OwnedModule<api::EntryDiscovery> entry_discovery;
  common::OwnedModule<api::Client> api_client;
  common::OwnedModule<geoip::GeoIP> geoip;
  // The background runs the interface starts and polls.
  common::OwnedModule<traceroute::WindowsTracer> tracer;
  common::OwnedModule<control::DiagnoseRunner> diagnosis;
  common::OwnedModule<speedtest::SpeedtestRunner> speedtest;
  std::unique_ptr<common::PeriodicJob> metrics_logger;
};

}  // namespace zelto::cmd
