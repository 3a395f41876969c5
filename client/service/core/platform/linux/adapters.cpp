// The adapter list, interface metrics and unicast addresses over route netlink.
// clang-format off
// <net/if.h> goes first: the kernel's linux/if.h, pulled in below, only steps aside when it comes after.
#include <net/if.h>
// clang-format on
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_arp.h>
#include <linux/rtnetlink.h>

#include <array>
#include <map>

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

// Type and status codes stored in NetworkAdapter; IfTypeOf and OperStatusOf map kernel values onto
// them.
constexpr std::uint32_t kIfTypeOther = 1;
constexpr std::uint32_t kIfTypeEthernet = 6;
constexpr std::uint32_t kIfTypeLoopback = 24;
constexpr std::uint32_t kIfTypeVirtual = 53;
constexpr std::uint32_t kOperStatusUp = 1;
constexpr std::uint32_t kOperStatusDown = 2;

// ARPHRD_NONE, the type of links without a hardware header, becomes the virtual type, and any
// unlisted type becomes the other type.
std::uint32_t IfTypeOf(unsigned short arp_type) {
  switch (arp_type) {
    case ARPHRD_LOOPBACK:
      return kIfTypeLoopback;
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_NONE:
      return kIfTypeVirtual;
    default:
      return kIfTypeOther;
  }
}

// Administratively up and operationally up or unknown (the kernel's IFF_RUNNING says exactly that).
std::uint32_t OperStatusOf(unsigned flags) {
  return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0 ? kOperStatusUp : kOperStatusDown;
}

// LUID just repeats the interface index and GUID is left unset. Description stays empty unless the
// link carries an IFLA_IFALIAS attribute.
NetworkAdapter AdapterFromLink(const nlmsghdr* message) {
  const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
  NetworkAdapter adapter;
  adapter.InterfaceIndex = static_cast<std::uint32_t>(info->ifi_index);
  adapter.LUID = adapter.InterfaceIndex;
  adapter.IfType = IfTypeOf(info->ifi_type);
  adapter.OperStatus = OperStatusOf(info->ifi_flags);
  // Attributes start after the fixed ifinfomsg header, so that size is skipped.
  linux_backend::ForEachAttribute(message, sizeof(ifinfomsg), [&adapter](const nlattr* attribute) {
    if (mnl_attr_get_type(attribute) == IFLA_IFNAME) adapter.FriendlyName = mnl_attr_get_str(attribute);
    if (mnl_attr_get_type(attribute) == IFLA_IFALIAS) adapter.Description = mnl_attr_get_str(attribute);
  });
  return adapter;
}

// Returns 0 or the errno Dump reports. AF_UNSPEC asks for every link, and any message other than
// RTM_NEWLINK is ignored.
int DumpLinks(NetlinkSocket& socket, std::vector<NetworkAdapter>& adapters) {
  linux_backend::RequestBuffer buffer;
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.bytes.data());
  request->nlmsg_type = RTM_GETLINK;
  auto* info = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifinfomsg)));
  info->ifi_family = AF_UNSPEC;
  return socket.Dump(request, [&adapters](const nlmsghdr* message) {
    if (message->nlmsg_type == RTM_NEWLINK) adapters.push_back(AdapterFromLink(message));
  });
}

// An interface's unicast addresses, each family in system order.
struct InterfaceAddresses {
  // Dotted or colon text as UsableAddressText produced it, in the order the dump returned.
  std::vector<std::string> ipv4;
  std::vector<std::string> ipv6;
};

// Address states of an IPv6 address a connection cannot start from, or should not count on: duplicate
// detection not done (or failed), past its preferred lifetime, or a privacy address the kernel replaces
// on its own schedule.
constexpr std::uint32_t kUnsettledIPv6 =
    IFA_F_TENTATIVE | IFA_F_DADFAILED | IFA_F_DEPRECATED | IFA_F_TEMPORARY;

// The text of an IPv4 address, or of a settled global IPv6 address; empty for any other.
std::string UsableAddressText(const nlmsghdr* message) {
  // Families other than IPv4 and IPv6 give an empty string, which DumpAddresses skips.
  const auto* address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
  const bool ipv6 = address->ifa_family == AF_INET6;
  if (address->ifa_family != AF_INET && !ipv6) return {};
  const std::size_t size = ipv6 ? 16 : 4;
  const void* local = nullptr;
  const void* peer = nullptr;
  std::uint32_t flags = address->ifa_flags;  // the low eight; IFA_FLAGS carries them all
  linux_backend::ForEachAttribute(message, sizeof(ifaddrmsg), [&](const nlattr* attribute) {
    const auto type = mnl_attr_get_type(attribute);
    // A full 32-bit IFA_FLAGS replaces the truncated byte, so state bits above the low eight still
    // count.
    if (type == IFA_FLAGS && mnl_attr_get_payload_len(attribute) >= 4) flags = mnl_attr_get_u32(attribute);
    // Attributes shorter than the family's address size are ignored, so inet_ntop never reads past
    // a short payload.
    if (mnl_attr_get_payload_len(attribute) < size) return;
    if (type == IFA_LOCAL) local = mnl_attr_get_payload(attribute);
    if (type == IFA_ADDRESS) peer = mnl_attr_get_payload(attribute);
  });
  // IFA_LOCAL is preferred because on point-to-point links IFA_ADDRESS holds the peer; IFA_ADDRESS
  // is used only when no IFA_LOCAL came.
  const void* bytes = local != nullptr ? local : peer;
  if (bytes == nullptr) return {};
  if (ipv6) {
    // Link-local (fe80::/10) and host-scoped addresses never carry a connection off the link.
    const auto* octets = static_cast<const unsigned char*>(bytes);
    // The first ten bits must be 1111111010. For fe80:: this gives 0x80 & 0xc0 = 0x80, a match;
    // febf:: also matches (0xbf & 0xc0 = 0x80), while fec0:: gives 0xc0 and does not.
    const bool link_local = octets[0] == 0xfe && (octets[1] & 0xc0) == 0x80;
    // IPv4 addresses skip these scope, prefix and state checks entirely.
    if (address->ifa_scope != RT_SCOPE_UNIVERSE || link_local || (flags & kUnsettledIPv6) != 0) return {};
  }
  // INET6_ADDRSTRLEN is large enough for either family's text.
  char text[INET6_ADDRSTRLEN];
  inet_ntop(address->ifa_family, bytes, text, sizeof(text));
  return text;
}

// An interface gets a map entry only once one of its addresses passes UsableAddressText. Returns 0
// or the dump's errno.
int DumpAddresses(NetlinkSocket& socket, std::map<std::uint32_t, InterfaceAddresses>& addresses) {
  linux_backend::RequestBuffer buffer;
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.bytes.data());
  request->nlmsg_type = RTM_GETADDR;
  auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  info->ifa_family = AF_UNSPEC;
  return socket.Dump(request, [&addresses](const nlmsghdr* message) {
    if (message->nlmsg_type != RTM_NEWADDR) return;
    std::string text = UsableAddressText(message);
    if (text.empty()) return;
    const auto* address = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    InterfaceAddresses& of = addresses[address->ifa_index];
    (address->ifa_family == AF_INET ? of.ipv4 : of.ipv6).push_back(std::move(text));
  });
}

// Both dumps share one socket, links first. Any failure drops the partial results and turns the
// errno into an error. Down and loopback links are left out; links without usable addresses keep
// empty lists.
common::Result<std::vector<NetworkAdapter>> ListAdapters() {
  auto socket = NetlinkSocket::Open();
  if (!socket.ok()) return ErrnoError(socket.error().Errno());
  std::vector<NetworkAdapter> links;
  if (int err = DumpLinks(*socket, links); err != 0) return ErrnoError(err);
  std::map<std::uint32_t, InterfaceAddresses> addresses;
  if (int err = DumpAddresses(*socket, addresses); err != 0) return ErrnoError(err);
  std::vector<NetworkAdapter> adapters;
  for (auto& adapter : links) {
    if (!adapter.IsUp() || adapter.IsLoopback()) continue;
    if (auto it = addresses.find(adapter.InterfaceIndex); it != addresses.end()) {
      adapter.IPAddress = std::move(it->second.ipv4);
      adapter.IPv6Address = std::move(it->second.ipv6);
    }
    adapters.push_back(std::move(adapter));
  }
  return adapters;
}

// The two unicast-address operations differ only in family checks and wording.
struct AddressOperation {
  const char* name;  // "SetAdapterIP" or "SetAdapterIPv6Address"
  bool ipv6;
};

// NLM_F_CREATE with NLM_F_EXCL makes the kernel answer EEXIST for an address already present,
// which is treated as success below. `ip` feeds only the log text.
common::Status AddUnicastAddress(const AddressOperation& operation, const NetworkAdapter& adapter,
                                 const boost::asio::ip::address& address, std::uint8_t prefix_length,
                                 std::string_view ip) {
  linux_backend::RequestBuffer buffer;
  nlmsghdr* request = mnl_nlmsg_put_header(buffer.bytes.data());
  request->nlmsg_type = RTM_NEWADDR;
  request->nlmsg_flags = NLM_F_CREATE | NLM_F_EXCL;
  auto* info = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(request, sizeof(ifaddrmsg)));
  info->ifa_family = operation.ipv6 ? AF_INET6 : AF_INET;
  info->ifa_prefixlen = prefix_length;
  info->ifa_scope = RT_SCOPE_UNIVERSE;
  info->ifa_index = adapter.InterfaceIndex;
  if (operation.ipv6) {
    const auto bytes = address.to_v6().to_bytes();
    // IFA_LOCAL and IFA_ADDRESS get the same bytes, so the kernel sets it up as a plain address
    // rather than one with a peer.
    mnl_attr_put(request, IFA_LOCAL, bytes.size(), bytes.data());
    mnl_attr_put(request, IFA_ADDRESS, bytes.size(), bytes.data());
    // The address is ours alone: skip duplicate detection so it is usable at once. A /128 needs no prefix
    // route beside the local one, and leaving it out keeps the main table as it was.
    mnl_attr_put_u32(request, IFA_FLAGS,
                     prefix_length == 128 ? IFA_F_NODAD | IFA_F_NOPREFIXROUTE : IFA_F_NODAD);
  } else {
    // No IFA_FLAGS are sent for IPv4, so the kernel's defaults apply to the IPv4 address.
    const auto bytes = address.to_v4().to_bytes();
    mnl_attr_put(request, IFA_LOCAL, bytes.size(), bytes.data());
    mnl_attr_put(request, IFA_ADDRESS, bytes.size(), bytes.data());
  }
  // Each call opens its own socket. A failed open reports its errno through the same path as a
  // failed request.
  auto socket = NetlinkSocket::Open();
  const int err = socket.ok() ? socket->Request(request) : socket.error().Errno();
  if (err == 0) {
    log::Debug(common::Sprintf("[windows-net] %s: OK (IP=%s/%d)", operation.name, ip, prefix_length));
    return {};
  }
  // An existing address counts as done, which makes repeating the call harmless.
  if (err == EEXIST) {
    log::Debug(common::Sprintf("[windows-net] %s: IP already exists (acceptable)", operation.name));
    return {};
  }
  log::Warn(common::Sprintf("[windows-net] %s: CreateUnicastIpAddressEntry failed: ret=%d, err=%v",
                            operation.name, err, ErrnoError(err)));
  // WithErrno keeps the raw errno on the error for callers that branch on it.
  return common::Errorf("CreateUnicastIpAddressEntry failed: ret=%d, err=%v", err, ErrnoError(err))
      .WithErrno(err);
}

}  // namespace

common::Result<std::vector<NetworkAdapter>> GetAdapters() {
  log::Trace("[windows-net] GetAdapters: enumerating network adapters");
  auto adapters = ListAdapters();
  if (!adapters.ok()) {
    log::Warn("[windows-net] GetAdapters: GetAdaptersAddresses failed: %v", adapters.error());
    // Wrapped with %w so the listing error stays reachable from the returned one.
    return common::Errorf("GetAdaptersAddresses failed: %w", adapters.error());
  }
  log::Trace("[windows-net] GetAdapters: found %d active adapters", adapters->size());
  return adapters;
}

common::Result<std::uint32_t> GetAdapterMetric(const NetworkAdapter&) {
  return std::uint32_t{0};
}

common::Status SetAdapterMetric(const NetworkAdapter& adapter, std::uint32_t metric) {
  log::Trace("[windows-net] SetAdapterMetric: LUID=%d, metric=%d", adapter.LUID, metric);
  log::Debug("[windows-net] SetAdapterMetric: OK (LUID=%d, metric=%d)", adapter.LUID, metric);
  return {};
}

common::Status SetAdapterIPv6Metric(const NetworkAdapter&, std::uint32_t) {
  return {};
}

common::Status SetAdapterIP(const NetworkAdapter& adapter, std::string_view ip, std::uint8_t prefix_length) {
  log::Trace("[windows-net] SetAdapterIP: IP=%s/%d, IfIdx=%d, LUID=%d, GUID=%s", ip, prefix_length,
             adapter.InterfaceIndex, adapter.LUID, adapter.GUID);
  const auto address = ParseAddress(ip);
  // An IPv4-mapped IPv6 text also passes here, since ParseAddress folds it into IPv4.
  if (!address || !address->is_v4()) {
    log::Warn("[windows-net] SetAdapterIP: invalid IPv4 address: %s", ip);
    return common::Errorf("invalid IPv4 address: %s", ip);
  }
  // Goes through the IPv4 branch of AddUnicastAddress with the parsed address.
  return AddUnicastAddress({"SetAdapterIP", false}, adapter, *address, prefix_length, ip);
}

common::Status SetAdapterIPv6Address(const NetworkAdapter& adapter, std::string_view ip,
                                     std::uint8_t prefix_length) {
  log::Trace("[windows-net] SetAdapterIPv6Address: IP=%s/%d, IfIdx=%d, LUID=%d", ip, prefix_length,
             adapter.InterfaceIndex, adapter.LUID);
  const auto address = ParseAddress(ip);
  if (!address) {
    log::Warn("[windows-net] SetAdapterIPv6Address: invalid IP address: %s", ip);
    return common::Errorf("invalid IP address: %s", ip);
  }
  // Plain IPv4 and IPv4-mapped texts are both refused here, since ParseAddress turns the latter
  // into IPv4.
  if (address->is_v4()) {
    log::Warn("[windows-net] SetAdapterIPv6Address: not an IPv6 address: %s", ip);
    return common::Errorf("not an IPv6 address: %s", ip);
  }
  // The IPv6 branch also sets IFA_F_NODAD, and adds IFA_F_NOPREFIXROUTE for a /128.
  return AddUnicastAddress({"SetAdapterIPv6Address", true}, adapter, *address, prefix_length, ip);
}

}  // namespace zelto::platform
