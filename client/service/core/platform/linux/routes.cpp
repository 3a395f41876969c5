// Route additions, deletions and the IPv4 route table over route netlink.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <array>

#include "client/service/common/format.h"
#include "client/service/core/platform/address_text.h"
#include "client/service/core/platform/linux/errno_text.h"
#include "client/service/core/platform/linux/netlink.h"
#include "client/service/core/platform/network.h"
#include "client/service/log/log.h"

namespace zelto::platform {
namespace {

using linux_backend::ErrnoError;
using linux_backend::NetlinkSocket;

// The protocol tag of our routes: deletions match it, so they never take a route someone else added.
constexpr unsigned char kOwnRouteProtocol = 77;

// One route as it goes to the kernel. BuildRow fills the addresses and prefix, and ChangeRoute
// fills interface_index and metric afterwards.
struct RouteRow {
  boost::asio::ip::address destination;
  std::uint8_t prefix_length = 0;
  boost::asio::ip::address next_hop;
  std::uint32_t interface_index = 0;
  std::uint32_t metric = 0;
};

// The four route operations share one shape; they differ in family, direction and wording.
struct RouteOperation {
  // name, builder and call only supply wording for log and error text. The ipv6 and add fields
  // choose the address family and whether the request is RTM_NEWROUTE or RTM_DELROUTE.
  const char* name;     // "AddRoute", "DeleteRoute", "AddIPv6Route", "DeleteIPv6Route"
  const char* builder;  // "buildRow" or "buildIPv6Row"
  const char* call;     // "CreateIpForwardEntry2" or "DeleteIpForwardEntry2"
  bool ipv6;
  bool add;
};

constexpr RouteOperation kAddRoute{"AddRoute", "buildRow", "CreateIpForwardEntry2", false, true};
constexpr RouteOperation kDeleteRoute{"DeleteRoute", "buildRow", "DeleteIpForwardEntry2", false, false};
constexpr RouteOperation kAddIPv6Route{"AddIPv6Route", "buildIPv6Row", "CreateIpForwardEntry2", true, true};
constexpr RouteOperation kDeleteIPv6Route{"DeleteIPv6Route", "buildIPv6Row", "DeleteIpForwardEntry2", true,
                                          false};

common::Result<RouteRow> BuildRow(const RouteOperation& operation, std::string_view destination,
                                  std::uint8_t prefix_length, std::string_view next_hop) {
  RouteRow row;
  row.prefix_length = prefix_length;
  const auto dest = ParseAddress(destination);
  if (!dest) return common::Errorf("invalid dest: %s", destination);
  const auto gateway = ParseAddress(next_hop);
  if (operation.ipv6) {
    if (dest->is_v4()) return common::Errorf("not an IPv6 address: %s", destination);
    if (!gateway) return common::Errorf("invalid gw: %s", next_hop);
    if (gateway->is_v4()) return common::Errorf("not an IPv6 gateway: %s", next_hop);
  } else {
    if (!dest->is_v4()) return common::Error("only ipv4 supported");
    if (!gateway) return common::Errorf("invalid gw: %s", next_hop);
    if (!gateway->is_v4()) return common::Error("only ipv4 gw supported");
  }
  if (prefix_length > (operation.ipv6 ? 128 : 32)) return common::Errorf("invalid dest: %s", destination);
  row.destination = *dest;
  row.next_hop = *gateway;
  return row;
}

// Puts the address's raw network-order bytes: 4 for IPv4, 16 for IPv6, chosen by the address
// itself rather than by the operation.
void PutAddress(nlmsghdr* request, std::uint16_t type, const boost::asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    mnl_attr_put(request, type, bytes.size(), bytes.data());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    mnl_attr_put(request, type, bytes.size(), bytes.data());
  }
}

// Returns 0 on success or an errno value. The request goes to the main table and carries
// kOwnRouteProtocol, so a delete can only match routes added through here.
int SendRoute(const RouteOperation& operation, const RouteRow& row) {
  linux_backend::RequestBuffer buffer;
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.bytes.data());
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = operation.ipv6 ? AF_INET6 : AF_INET;
  route->rtm_dst_len = row.prefix_length;
  route->rtm_table = RT_TABLE_MAIN;
  route->rtm_protocol = kOwnRouteProtocol;
  const bool on_link = row.next_hop.is_unspecified();
  if (operation.add) {
    request->nlmsg_type = RTM_NEWROUTE;
    // With NLM_F_EXCL, an existing route fails with EEXIST instead of being replaced. ChangeRoute
    // then treats that as success.
    request->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
    route->rtm_type = RTN_UNICAST;
    route->rtm_scope = on_link && !operation.ipv6 ? RT_SCOPE_LINK : RT_SCOPE_UNIVERSE;
    // Only adds carry a priority attribute; a delete sends no metric.
    mnl_attr_put_u32(request, RTA_PRIORITY, row.metric);
  } else {
    request->nlmsg_type = RTM_DELROUTE;
    route->rtm_scope = RT_SCOPE_NOWHERE;  // any scope
  }
  // A zero prefix (a default route) sends no RTA_DST at all.
  if (row.prefix_length > 0) PutAddress(request, RTA_DST, row.destination);
  if (!on_link) PutAddress(request, RTA_GATEWAY, row.next_hop);
  mnl_attr_put_u32(request, RTA_OIF, row.interface_index);
  auto socket = NetlinkSocket::Open();
  // A socket that cannot be opened is reported as its errno value, like a failed request.
  if (!socket.ok()) return socket.error().Errno();
  return socket->Request(request);
}

// Logs the request, validates and builds the row, then sends it. EEXIST on an add and ESRCH on a
// delete count as success. Any other errno is logged and returned with the errno attached.
common::Status ChangeRoute(const RouteOperation& operation, std::string_view destination,
                           std::uint8_t prefix_length, std::string_view next_hop,
                           std::uint32_t interface_index, std::uint32_t metric) {
  if (operation.add) {
    log::Trace(common::Sprintf("[windows-net] %s: dest=%s/%d, gateway=%s, ifIndex=%d, metric=%d",
                               operation.name, destination, prefix_length, next_hop, interface_index,
                               metric));
  } else {
    log::Trace(common::Sprintf("[windows-net] %s: dest=%s/%d, gateway=%s, ifIndex=%d", operation.name,
                               destination, prefix_length, next_hop, interface_index));
  }
  auto row = BuildRow(operation, destination, prefix_length, next_hop);
  if (!row.ok()) {
    log::Warn(
        common::Sprintf("[windows-net] %s: %s failed: %v", operation.name, operation.builder, row.error()));
    return row.error();
  }
  row->interface_index = interface_index;
  row->metric = metric;
  const int err = SendRoute(operation, *row);
  if (err == 0) {
    if (operation.add) {
      log::Debug(common::Sprintf("[windows-net] %s: OK (dest=%s/%d, gateway=%s)", operation.name, destination,
                                 prefix_length, next_hop));
    } else {
      log::Debug(
          common::Sprintf("[windows-net] %s: OK (dest=%s/%d)", operation.name, destination, prefix_length));
    }
    return {};
  }
  // An existing route counts as added and a missing one as deleted.
  if (operation.add && err == EEXIST) {
    log::Debug(common::Sprintf("[windows-net] %s: route already exists (acceptable)", operation.name));
    return {};
  }
  if (!operation.add && err == ESRCH) {
    log::Debug(common::Sprintf("[windows-net] %s: route not found (acceptable)", operation.name));
    return {};
  }
  // Any other kernel error reaches the caller with its errno, so callers can still tell the cause
  // apart.
  log::Warn(common::Sprintf("[windows-net] %s: %s failed: ret=%d, err=%v", operation.name, operation.call,
                            err, ErrnoError(err)));
  return common::Errorf("%s failed: ret=%d, err=%v", operation.call, err, ErrnoError(err)).WithErrno(err);
}

// Reads exactly 4 bytes. Every caller checks that the attribute's payload has at least that many.
std::string IPv4Text(const void* bytes) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, bytes, text, sizeof(text));
  return text;
}

// A route or next hop that has either flag set is left out of the table.
constexpr unsigned kDeadNextHop = RTNH_F_DEAD | RTNH_F_LINKDOWN;

// One entry per live next hop of an IPv4 unicast route of the main table.
void AppendRoutes(const nlmsghdr* message, std::vector<RouteEntry>& routes) {
  // Only IPv4 unicast routes are kept; local, broadcast and other types return before any
  // attribute is read.
  const auto* route = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
  if (route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST) return;
  // Starts from the 8-bit rtm_table, which RTA_TABLE overrides with the full 32-bit table id. The
  // main-table check therefore waits until every attribute has been read.
  std::uint32_t table = route->rtm_table;
  RouteEntry entry{"0.0.0.0", route->rtm_dst_len, "0.0.0.0", 0, 0};
  const nlattr* multipath = nullptr;
  linux_backend::ForEachAttribute(message, sizeof(rtmsg), [&](const nlattr* attribute) {
    const auto type = mnl_attr_get_type(attribute);
    // Every attribute read here is a 4-byte address or a u32, so one length check covers them all.
    const bool has_address = mnl_attr_get_payload_len(attribute) >= 4;
    if (type == RTA_TABLE && has_address) table = mnl_attr_get_u32(attribute);
    if (type == RTA_DST && has_address) entry.Destination = IPv4Text(mnl_attr_get_payload(attribute));
    if (type == RTA_GATEWAY && has_address) entry.NextHop = IPv4Text(mnl_attr_get_payload(attribute));
    if (type == RTA_OIF && has_address) entry.InterfaceIndex = mnl_attr_get_u32(attribute);
    if (type == RTA_PRIORITY && has_address) entry.Metric = mnl_attr_get_u32(attribute);
    if (type == RTA_MULTIPATH) multipath = attribute;
  });
  if (table != RT_TABLE_MAIN) return;
  if (multipath == nullptr) {
    // A single-path route is judged by the route's own flags.
    if ((route->rtm_flags & kDeadNextHop) == 0) routes.push_back(entry);
    return;
  }
  // Each next hop becomes its own entry. It copies the shared fields, then takes its interface
  // from the hop and its gateway from the hop's attributes. The walk stops at the first hop whose
  // length is too short or runs past the attribute.
  const auto* hop = static_cast<const rtnexthop*>(mnl_attr_get_payload(multipath));
  int remaining = mnl_attr_get_payload_len(multipath);
  while (remaining >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
         hop->rtnh_len <= remaining) {
    RouteEntry hop_entry = entry;
    hop_entry.InterfaceIndex = static_cast<std::uint32_t>(hop->rtnh_ifindex);
    const auto* hop_attribute = reinterpret_cast<const nlattr*>(RTNH_DATA(hop));
    // Counts only the bytes after the rtnexthop header, which hold that hop's attributes.
    int attributes_left = hop->rtnh_len - static_cast<int>(RTNH_LENGTH(0));
    while (mnl_attr_ok(hop_attribute, attributes_left)) {
      if (mnl_attr_get_type(hop_attribute) == RTA_GATEWAY && mnl_attr_get_payload_len(hop_attribute) >= 4) {
        hop_entry.NextHop = IPv4Text(mnl_attr_get_payload(hop_attribute));
      }
      attributes_left -= static_cast<int>(MNL_ALIGN(hop_attribute->nla_len));
      hop_attribute = mnl_attr_next(hop_attribute);
    }
    // A dead hop is skipped, but the walk still goes on to the hops after it.
    if ((hop->rtnh_flags & kDeadNextHop) == 0) routes.push_back(hop_entry);
    remaining -= RTNH_ALIGN(hop->rtnh_len);
    hop = RTNH_NEXT(hop);
  }
}

// Dumps the kernel's IPv4 routes and parses only RTM_NEWROUTE messages. A failed open or dump
// returns its errno as an error, and no partial list is returned.
common::Result<std::vector<RouteEntry>> ReadRouteTable() {
  linux_backend::RequestBuffer buffer;
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.bytes.data());
  request->nlmsg_type = RTM_GETROUTE;
  auto* route = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(rtmsg)));
  route->rtm_family = AF_INET;
  auto socket = NetlinkSocket::Open();
  if (!socket.ok()) return ErrnoError(socket.error().Errno());
  std::vector<RouteEntry> routes;
  const int err = socket->Dump(request, [&routes](const nlmsghdr* message) {
    if (message->nlmsg_type == RTM_NEWROUTE) AppendRoutes(message, routes);
  });
  if (err != 0) return ErrnoError(err);
  return routes;
}

}  // namespace

common::Status AddRoute(std::string_view destination, std::uint8_t prefix_length, std::string_view next_hop,
                        std::uint32_t interface_index, std::uint32_t metric) {
  return ChangeRoute(kAddRoute, destination, prefix_length, next_hop, interface_index, metric);
}

common::Status DeleteRoute(std::string_view destination, std::uint8_t prefix_length,
                           std::string_view next_hop, std::uint32_t interface_index) {
  // The metric passed here is 0, and SendRoute sends no metric on a delete anyway.
  return ChangeRoute(kDeleteRoute, destination, prefix_length, next_hop, interface_index, 0);
}

common::Status AddIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                            std::string_view next_hop, std::uint32_t interface_index, std::uint32_t metric) {
  return ChangeRoute(kAddIPv6Route, destination, prefix_length, next_hop, interface_index, metric);
}

common::Status DeleteIPv6Route(std::string_view destination, std::uint8_t prefix_length,
                               std::string_view next_hop, std::uint32_t interface_index) {
  return ChangeRoute(kDeleteIPv6Route, destination, prefix_length, next_hop, interface_index, 0);
}

common::Result<std::vector<RouteEntry>> GetRouteTable() {
  log::Trace("[windows-net] GetRouteTable: retrieving IPv4 route table");
  auto routes = ReadRouteTable();
  if (!routes.ok()) {
    log::Warn("[windows-net] GetRouteTable: GetIpForwardTable2 failed: %v", routes.error());
    // Wraps the cause with %w so it stays reachable from the returned error.
    return common::Errorf("GetIpForwardTable2 failed: %w", routes.error());
  }
  log::Trace("[windows-net] GetRouteTable: found %d routes", routes->size());
  return routes;
}

}  // namespace zelto::platform
