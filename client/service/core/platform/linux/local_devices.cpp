/*
 * Sends one RTM_GETROUTE request over route netlink for a single address and reads back either the
 * kernel's route or its error. LookUpOnLocalDevices uses that answer to pick which device indexes
 * to pass to a caller-supplied socket look-up. Loopback is tried first. Only when that answers
 * kNone is the table's own entry for the destination requested (RTM_F_FIB_MATCH), and its device
 * tried second. Each LookUpRoute call builds its own NetlinkQuery, so calls share no state.
 */
#include "client/service/core/platform/linux/local_devices.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zelto::platform::linux_backend {

namespace {

// The fields lie back to back with no padding: header at 0, rtmsg at 16, the RTA_DST attribute
// header at 28, the address at 32. An IPv4 address uses only the first 4 of the 16 bytes.
struct RouteRequest {
  nlmsghdr header;
  rtmsg route;
  rtattr destination_header;
  std::array<std::uint8_t, 16> destination;
};

// Room for one answer: a route's record, or an error echoing the request.
constexpr std::size_t kAnswerSize = 1024;

}  // namespace

RouteAnswer LookUpRoute(const TcpEnd& address, unsigned flags) {
  const std::size_t address_size = address.family == AF_INET ? 4 : 16;
  RouteRequest message{};
  message.header.nlmsg_type = RTM_GETROUTE;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.route.rtm_family = address.family;
  message.route.rtm_flags = flags;
  // The full address length in bits (32 or 128), so the request names one host.
  message.route.rtm_dst_len = static_cast<unsigned char>(address_size * 8);
  message.destination_header.rta_type = RTA_DST;
  message.destination_header.rta_len = RTA_LENGTH(address_size);
  std::memcpy(message.destination.data(), address.address.data(), address_size);
  // For IPv4, 16 header bytes plus 12 rtmsg bytes make 28, and RTA_ALIGN(RTA_LENGTH(4)) adds 8,
  // giving 36. For IPv6, 28 + RTA_LENGTH(16) = 48. Either way it ends exactly at the address's
  // last byte.
  message.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_ALIGN(message.destination_header.rta_len);

  const NetlinkQuery route(NETLINK_ROUTE);
  if (!route.Send(&message, message.header.nlmsg_len)) return {};
  alignas(nlmsghdr) std::array<char, kAnswerSize> answer{};
  const std::size_t size = route.Receive(answer);
  const auto* reply = reinterpret_cast<const nlmsghdr*>(answer.data());
  // An empty or truncated reply gives the default answer, kFailed.
  if (size == 0 || !NLMSG_OK(reply, size)) return {};
  if (reply->nlmsg_type == NLMSG_ERROR) {
    if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    // nlmsgerr holds a negated errno. Unreachable network or host means no route (kNone); any
    // other error means kFailed.
    const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(reply))->error;
    return {.outcome =
                error == ENETUNREACH || error == EHOSTUNREACH ? DiagLookup::kNone : DiagLookup::kFailed};
  }
  if (reply->nlmsg_type != RTM_NEWROUTE || reply->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return {};
  const auto* found = static_cast<const rtmsg*>(NLMSG_DATA(reply));
  RouteAnswer result{.outcome = DiagLookup::kFound, .type = found->rtm_type};
  int attributes_size = static_cast<int>(RTM_PAYLOAD(reply));
  for (const rtattr* attribute = RTM_RTA(found); RTA_OK(attribute, attributes_size);
       attribute = RTA_NEXT(attribute, attributes_size)) {
    // Only the output device is taken. An entry without RTA_OIF leaves device 0, which
    // LookUpOnLocalDevices treats as naming none.
    if (attribute->rta_type == RTA_OIF && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
      std::uint32_t device = 0;
      std::memcpy(&device, RTA_DATA(attribute), sizeof(device));
      result.device = device;
    }
  }
  return result;
}

DiagLookup LookUpOnLocalDevices(const TcpEnd& destination,
                                const std::function<DiagLookup(unsigned)>& look_up) {
  // Any answer other than kNone, kFailed included, ends the search without a route request.
  const DiagLookup through_loopback = look_up(kLoopbackDevice);
  if (through_loopback != DiagLookup::kNone) return through_loopback;
  const RouteAnswer holder = LookUpRoute(destination, RTM_F_FIB_MATCH);
  if (holder.outcome != DiagLookup::kFound) return holder.outcome;
  if (holder.type != RTN_LOCAL || holder.device == 0 || holder.device == kLoopbackDevice)
    return DiagLookup::kNone;
  return look_up(holder.device);
}

}  // namespace zelto::platform::linux_backend
