#include "client/service/core/platform/linux/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <span>

#include "client/service/core/platform/linux/local_devices.h"
#include "client/service/core/platform/linux/socket_diag.h"

namespace zelto::platform::linux_backend {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Room for one answer to a single request: a socket's record, or an error echoing the request.
constexpr std::size_t kAnswerSize = 1024;

// What the kernel told of one request.
using Outcome = DiagLookup;

// IPv4 peers of a dual-stack socket show as ::ffff:a.b.c.d; both ends are compared in plain IPv4 then.
asio::ip::address Unmapped(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address;
}

tcp::endpoint Unmapped(const tcp::endpoint& endpoint) {
  return {Unmapped(endpoint.address()), endpoint.port()};
}

void PutAddress(const asio::ip::address& address, __be32 (&words)[4]) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  } else {
    const auto bytes = address.to_v6().to_bytes();
    std::memcpy(words, bytes.data(), bytes.size());
  }
}

tcp::endpoint TakeEndpoint(std::uint8_t family, const __be32 (&words)[4], __be16 port) {
  if (family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), words, bytes.size());
    return {asio::ip::address_v4(bytes), ntohs(port)};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), words, bytes.size());
  return Unmapped(tcp::endpoint(asio::ip::address_v6(bytes), ntohs(port)));
}

// The kernel's answer to each request below comes through the one-answer netlink socket of socket_diag.h.
using NetlinkSocket = NetlinkQuery;

// The request for the socket that sends from `peer` to `local`: the client's end of our connection.
DiagRequest RequestFor(const tcp::endpoint& local, const tcp::endpoint& peer) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = peer.address().is_v4() ? AF_INET : AF_INET6;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  message.request.id.idiag_sport = htons(peer.port());
  message.request.id.idiag_dport = htons(local.port());
  PutAddress(peer.address(), message.request.id.idiag_src);
  PutAddress(local.address(), message.request.id.idiag_dst);
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

bool IsPair(const inet_diag_msg& found, const tcp::endpoint& local, const tcp::endpoint& peer) {
  return TakeEndpoint(found.idiag_family, found.id.idiag_src, found.id.idiag_sport) == peer &&
         TakeEndpoint(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport) == local;
}

// The owner of a socket record of the pair. A socket its process has closed reads as root's, with inode 0;
// the kernel reads the owner before the inode, so a close between the two still shows inode 0.
SocketOwner OwnerOf(const inet_diag_msg& found) {
  if (found.idiag_state == TCP_LISTEN || found.idiag_inode == 0) return {};
  return {.kind = SocketOwner::Kind::kLocalUser, .uid = found.idiag_uid};
}

// The answer to the single request: the client's socket, none, or a failure.
Outcome ReadAnswer(const nlmsghdr* answer, std::size_t size, const tcp::endpoint& local,
                   const tcp::endpoint& peer, SocketOwner& owner) {
  if (!NLMSG_OK(answer, size)) return Outcome::kFailed;
  if (answer->nlmsg_type == NLMSG_ERROR) {
    if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return Outcome::kFailed;
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    return error->error == -ENOENT ? Outcome::kNone : Outcome::kFailed;
  }
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return Outcome::kFailed;
  }
  // Without a socket of the pair, the lookup falls back to a listening socket on the peer's port: none.
  const auto& found = *static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
  if (!IsPair(found, local, peer)) return Outcome::kNone;
  owner = OwnerOf(found);
  return Outcome::kFound;
}

Outcome LookUpPair(const NetlinkSocket& diag, const tcp::endpoint& local, const tcp::endpoint& peer,
                   unsigned device, SocketOwner& owner) {
  DiagRequest request = RequestFor(local, peer);
  request.request.id.idiag_if = device;
  if (!diag.Send(&request, sizeof(request))) return Outcome::kFailed;
  alignas(nlmsghdr) std::array<char, kAnswerSize> answer{};
  const std::size_t received = diag.Receive(answer);
  if (received == 0) return Outcome::kFailed;
  return ReadAnswer(reinterpret_cast<const nlmsghdr*>(answer.data()), received, local, peer, owner);
}

// The address in the plain form of the routing table's look-ups.
TcpEnd PlainAddress(const asio::ip::address& address) {
  TcpEnd end;
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    std::memcpy(end.address.data(), bytes.data(), bytes.size());
  } else {
    end.family = AF_INET6;
    end.address = address.to_v6().to_bytes();
  }
  return end;
}

// Whether the machine delivers to itself what is sent to `address` (a route of type local: its own
// addresses, 127.0.0.0/8, any local range): a local process may send from it. kFound: yes; kNone: no
// (no route to it: certainly not ours, nor could it have reached us).
Outcome IsOwnAddress(const asio::ip::address& address) {
  if (address.is_loopback()) return Outcome::kFound;
  const RouteAnswer route = LookUpRoute(PlainAddress(address), 0);
  if (route.outcome != Outcome::kFound) return route.outcome;
  return route.type == RTN_LOCAL ? Outcome::kFound : Outcome::kNone;
}

}  // namespace

SocketOwner PeerSocketOwner(const tcp::endpoint& accepted_local, const tcp::endpoint& accepted_peer) {
  const tcp::endpoint local = Unmapped(accepted_local);
  const tcp::endpoint peer = Unmapped(accepted_peer);
  if (local.address().is_v4() != peer.address().is_v4()) return {};
  const NetlinkSocket diag(NETLINK_SOCK_DIAG);
  SocketOwner owner;
  // The usual caller: a socket bound to no device.
  Outcome outcome = LookUpPair(diag, local, peer, 0, owner);
  if (outcome == Outcome::kFailed) return {};
  if (outcome == Outcome::kFound) return owner;
  // None such. Only a socket of this machine sends from an address of ours: one bound to a device (no
  // privilege needed), or one that is gone already (its client reset the connection right after sending),
  // nobody to trust then. Any other address is another machine's.
  switch (IsOwnAddress(peer.address())) {
    case Outcome::kNone:
      return {.kind = SocketOwner::Kind::kNotLocal};
    case Outcome::kFound: {
      // The client's socket bound to a device: one a connection to our own address can be bound to.
      auto on_device = [&](unsigned device) { return LookUpPair(diag, local, peer, device, owner); };
      return LookUpOnLocalDevices(PlainAddress(local.address()), on_device) == Outcome::kFound
                 ? owner
                 : SocketOwner{};
    }
    case Outcome::kFailed:
      break;
  }
  return {};
}

}  // namespace zelto::platform::linux_backend
