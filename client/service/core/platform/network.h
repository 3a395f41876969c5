// The service's only binding to the machine's network configuration: adapters, their addresses and
// metrics, DNS servers, routes and change notifications. The vocabulary is the one the rest of the service
// speaks (adapter, interface index, LUID, metric, route entry); the Linux backend lives in platform/linux.
//
// Every operation is stateless and safe to call from any thread at the same time; callers serialise what
// must not overlap. Operations block on the kernel (netlink, D-Bus, files): call them off the io_context
// threads. Log lines carry the tags "[windows-net]" and "[windows-dns]".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::platform {

// One entry of the adapter list.
struct NetworkAdapter {
  std::uint32_t InterfaceIndex = 0;
  std::uint64_t LUID = 0;        // the interface index again: Linux has no separate locally unique id
  std::string GUID;              // braced when the system gives one; Linux gives none, so it stays empty
  std::string Name;              // never filled by the enumeration
  std::string FriendlyName;      // the interface name, such as "wintun777"
  std::string Description;       // the interface alias, often empty
  std::uint32_t IfType = 0;      // 24 software loopback, 6 Ethernet, 53 virtual (TUN), 1 other
  std::uint32_t OperStatus = 0;  // 1 up, 2 down
  std::vector<std::string> IPAddress;   // IPv4 unicast addresses, dotted, in system order
  std::vector<std::string> DNSServers;  // per-adapter DNS servers where the system keeps them
  // Settled global IPv6 unicast addresses, in system order: never link-local, nor one still in (or failed)
  // duplicate detection, deprecated, or a temporary (privacy) address.
  std::vector<std::string> IPv6Address;

  bool IsUp() const { return OperStatus == 1; }
  bool IsLoopback() const { return IfType == 24; }
};

// One IPv4 route of the main routing table.
struct RouteEntry {
  std::string Destination;  // dotted destination prefix; "0.0.0.0" for a default route
  std::uint8_t PrefixLength = 0;
  std::string NextHop;  // dotted next hop; "0.0.0.0" for an on-link route
  std::uint32_t InterfaceIndex = 0;
  std::uint32_t Metric = 0;  // the route's own metric (its priority)
};

// Adapters that are up and not loopback, in interface-index order, each with its IPv4 addresses and its
// settled IPv6 ones.
// Error: "GetAdaptersAddresses failed: %v".
common::Result<std::vector<NetworkAdapter>> GetAdapters();

inline constexpr std::chrono::milliseconds kAdapterLookupRetryPause{500};

// The first listed adapter whose FriendlyName, Description or GUID equals `name` exactly. Looks up to five
// times, `retry_pause` apart. Errors: "GetAdapters failed: %v" (at once), "adapter not found by name: %s".
common::Result<NetworkAdapter> GetAdapterByName(
    std::string_view name, std::chrono::milliseconds retry_pause = kAdapterLookupRetryPause);

inline constexpr std::chrono::milliseconds kAdapterWaitPoll{100};

// The adapter named `name` (matched as GetAdapterByName does) once it is listed, looking every `poll`
// until `limit` has passed. Error: "adapter %q not found within %v".
common::Result<NetworkAdapter> WaitForAdapter(std::string_view name, std::chrono::milliseconds limit,
                                              std::chrono::milliseconds poll = kAdapterWaitPoll);

// The adapter's IPv4 interface metric. Linux has no interface metric, so this is always 0.
common::Result<std::uint32_t> GetAdapterMetric(const NetworkAdapter& adapter);

// Setting an interface metric succeeds without changing anything on Linux (route metrics decide).
common::Status SetAdapterMetric(const NetworkAdapter& adapter, std::uint32_t metric);
common::Status SetAdapterIPv6Metric(const NetworkAdapter& adapter, std::uint32_t metric);

// Adds a permanent unicast address to the adapter; an address that is already there counts as success.
// Errors: "invalid IPv4 address: %s", "invalid IP address: %s", "not an IPv6 address: %s",
// "CreateUnicastIpAddressEntry failed: ret=%d, err=%v" (ret is the errno).
common::Status SetAdapterIP(const NetworkAdapter& adapter, std::string_view ip, std::uint8_t prefix_length);
common::Status SetAdapterIPv6Address(const NetworkAdapter& adapter, std::string_view ip,
                                     std::uint8_t prefix_length);

// Makes `dns` the adapter's IPv4 (IPv6) DNS server; servers of the other family stay. Through
// systemd-resolved when it runs (the adapter then also takes every DNS domain), otherwise by writing
// /etc/resolv.conf in place after keeping its original in the data folder.
// Errors: "invalid DNS server: %s", "SetInterfaceDnsSettings failed: ret=%d",
// "SetInterfaceDnsSettingsIPv6 failed: ret=%d" (ret is the errno).
common::Status SetInterfaceDnsSettings(const NetworkAdapter& adapter, std::string_view dns);
common::Status SetInterfaceDnsSettingsIPv6(const NetworkAdapter& adapter, std::string_view dns);

// Takes back every DNS setting made for the adapter: resolved forgets the link's settings, a kept
// resolv.conf original is put back byte for byte. Succeeds when there is nothing to undo.
common::Status RevertInterfaceDnsSettings(const NetworkAdapter& adapter);

// Keeps the DNS servers set above in place while it lives. With /etc/resolv.conf as the backend, a rewrite
// of the file by another program (a DHCP client, a network manager) is seen within a second: that file
// becomes the one RevertInterfaceDnsSettings puts back, and ours is written again, at most 10 times a
// minute: past that another program guards the file too and its file is left in place. None when the file
// cannot be watched or systemd-resolved is the backend. Its end waits for a reclaim under way, and puts back
// a rewritten file that the data folder had no room to keep.
class DnsSettingsGuard {
 public:
  virtual ~DnsSettingsGuard() = default;
};
std::unique_ptr<DnsSettingsGuard> GuardInterfaceDnsSettings(const NetworkAdapter& adapter);

// Puts back a resolv.conf original kept by an earlier run (one that ended without taking its DNS back).
// Answers whether one was found.
common::Result<bool> RestoreKeptDnsConfiguration();
// Keeps, before any change, what the reverts above need to put the machine's DNS back: the original
// resolv.conf when that file is where the servers go (systemd-resolved needs nothing kept). Fails when it
// cannot be kept, a full or read-only data folder; nothing is changed then.
common::Status KeepDnsConfiguration();

// Routes in the main table, tagged as this service's own. A next hop "0.0.0.0" or "::" makes an on-link
// route (Linux refuses the adapter's own address as an IPv6 next hop). Deletions match only routes this
// service added: same prefix, next hop and interface, and our tag. An existing route counts as added, a
// missing one as deleted. Errors: "invalid dest: %s", "only ipv4 supported", "invalid gw: %s",
// "only ipv4 gw supported", "not an IPv6 address: %s", "not an IPv6 gateway: %s",
// "CreateIpForwardEntry2 failed: ret=%d, err=%v", "DeleteIpForwardEntry2 failed: ret=%d, err=%v".
common::Status AddRoute(std::string_view destination, std::uint8_t prefix_length, std::string_view next_hop,
                        std::uint32_t interface_index, std::uint32_t metric);
common::Status DeleteRoute(std::string_view destination, std::uint8_t prefix_length,
                           std::string_view next_hop, std::uint32_t interface_index);
common::Status AddIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                            std::string_view next_hop, std::uint32_t interface_index, std::uint32_t metric);
common::Status DeleteIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                               std::string_view next_hop, std::uint32_t interface_index);

// The IPv4 unicast routes of the main table, in kernel order; a multipath route gives one entry per live
// next hop. Error: "GetIpForwardTable2 failed: %v".
common::Result<std::vector<RouteEntry>> GetRouteTable();

// Asks the system resolver to drop its cache (twice; the second answer counts). Fails when the resolver
// refuses; a caller that only wants a fresh cache may ignore that.
common::Status FlushDNSCache();

// Sets an interface's reverse-path filter (net.ipv4.conf.<name>.rp_filter) and answers the value it had.
// Error: "rp_filter of %s: %v".
common::Result<int> SetReversePathFilter(std::string_view interface_name, int value);
// The interface's reverse-path filter. Error: "rp_filter of %s: %v".
common::Result<int> GetReversePathFilter(std::string_view interface_name);

// --- change notifications ---

// Which changes a listener reports: addresses (and adapters coming and going) or the route table.
enum class ChangeNotification { NotifyAddrChange, NotifyRouteChange };

// Carries one signal per burst of changes; holds at most one unread signal.
using SignalChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ListenerTimings {
  std::chrono::milliseconds pause_after_signal{1000};   // before the listener looks again
  std::chrono::milliseconds retry_after_failure{5000};  // when the notification socket cannot be opened
};

// A running change listener. Its task lives until Stop or the listener's destruction.
class ChangeListener {
 public:
  virtual ~ChangeListener() = default;
  // The signals; read them with async_receive from any executor.
  virtual SignalChannel& Signals() = 0;
  // Ends the listener task and waits for it; not from a thread that runs the listener's executor.
  virtual void Stop() = 0;
};

// Starts a listener on `executor` for the given kind of change and returns it (never fails). A signal is
// sent after a change; while the previous signal is unread the listener waits; after each signal it
// pauses before it looks again, so a burst gives a handful of signals, not one per change.
std::shared_ptr<ChangeListener> monitorEvent(boost::asio::any_io_executor executor, ChangeNotification which,
                                             ListenerTimings timings = {});

}  // namespace zelto::platform
