// What the VPN manager needs of the layers below it: the traffic path (network provider), the tunnel
// (proxy and its factory, with the tunnel's event reports) and the network-change watcher. Each layer
// implements its side; tests implement them with fakes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/connection_error.h"
#include "client/service/core/j6/multipath/multipath_conn.h"
#include "client/service/core/j6/multipath/multipath_state.h"
#include "client/service/core/j6/tunnel_events.h"

namespace zelto::control {

// A dial through a proxy failed: the error, the network ("tcp", "udp") and the destination address.
using ErrorEventCallback =
    std::function<void(const common::Error& error, const std::string& network, const std::string& address)>;

// One tunnel: the handle that the traffic path dials through.
class Proxy {
 public:
  virtual ~Proxy() = default;
  // Replaces the callback run (on a thread of the proxy's own) after a dial failed with a switch-service
  // error; an empty callback switches it off.
  virtual void SetErrorCallback(ErrorEventCallback callback) = 0;
  // The tunnel URL without its user part (the credential).
  virtual std::string SanitizedTunnelURL() const = 0;
  // The tunnel's paths, for the metrics document; none without a session.
  virtual std::optional<j6::MultipathStats> GetMultipathStats() { return std::nullopt; }
  // Ends the tunnel; the proxy reports nothing afterwards.
  virtual common::Status Close() = 0;
};

// How a tunnel reports on itself. The proxy that a report comes from is known by the object the report is
// sent to: each proxy gets an events object of its own when it is made.
using TunnelEvents = j6::TunnelEvents;

class ProxyFactory {
 public:
  virtual ~ProxyFactory() = default;
  // Builds a proxy for the tunnel URL without touching the network. The proxy keeps `events` and sends its
  // tunnel's reports there until it is closed.
  virtual common::Result<std::shared_ptr<Proxy>> CreateProxy(const std::string& url,
                                                             std::shared_ptr<TunnelEvents> events) = 0;
  // True for the error class that asks for another tunnel server.
  virtual bool IsSwitchServiceError(const common::Error& error) const = 0;
};

// The traffic path: adapter, user-space stack, dispatcher and the default routes through the adapter.
// Start and Stop never overlap (the manager serialises them); the others may come from any thread at any
// time.
class NetworkProvider {
 public:
  virtual ~NetworkProvider() = default;
  virtual common::Status Start(std::shared_ptr<Proxy> proxy) = 0;
  virtual common::Status Stop() = 0;
  // Removes the default routes (traffic leaves through the normal network); the adapter and stack stay.
  virtual common::Status Pause() = 0;
  // Restores the default routes.
  virtual common::Status Resume() = 0;
  // Hands later flows to `proxy`; refused when no traffic path runs.
  virtual common::Status ChangeProxy(std::shared_ptr<Proxy> proxy) = 0;
};

// The machine's primary network interface.
struct PrimaryInterface {
  int Index = 0;
  std::string IP;
  std::string Name;
  std::string Gateway;
};

class NetworkWatcher {
 public:
  virtual ~NetworkWatcher() = default;
  // Registers the callback run (on a thread of the watcher's, one call at a time) after the primary
  // interface changed; replaces an earlier one.
  virtual void Watch(std::function<void(const PrimaryInterface&)> callback) = 0;
  // Whether the last change handling found a primary interface.
  virtual bool NetworkAvailable() = 0;
};

// Moves the interface-bound dialer to another interface: new sockets are bound to it from then on.
using DialerBinder = std::function<void(int index, const std::string& name)>;

}  // namespace zelto::control
