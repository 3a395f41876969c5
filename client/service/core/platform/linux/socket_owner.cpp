#include "client/service/core/platform/linux/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace zelto::platform::linux_backend {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// Room for the one answer: a socket's record, or an error echoing the request.
constexpr std::size_t kAnswerSize = 1024;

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

SocketOwner ReadAnswer(const nlmsghdr* answer, std::size_t size, const tcp::endpoint& local,
                       const tcp::endpoint& peer) {
  if (!NLMSG_OK(answer, size)) return {};
  if (answer->nlmsg_type == NLMSG_ERROR) {
    if (answer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return {};
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(answer));
    return error->error == -ENOENT ? SocketOwner{.kind = SocketOwner::Kind::kNotLocal} : SocketOwner{};
  }
  if (answer->nlmsg_type != SOCK_DIAG_BY_FAMILY || answer->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return {};
  }
  const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(answer));
  // With the client's socket gone, the lookup falls back to a listening socket on the peer's port. A socket
  // its process has closed reads as root's, with inode 0; the kernel reads the owner before the inode, so a
  // close between the two still shows inode 0.
  const bool same_pair =
      TakeEndpoint(found->idiag_family, found->id.idiag_src, found->id.idiag_sport) == peer &&
      TakeEndpoint(found->idiag_family, found->id.idiag_dst, found->id.idiag_dport) == local;
  if (!same_pair || found->idiag_state == TCP_LISTEN || found->idiag_inode == 0) return {};
  return {.kind = SocketOwner::Kind::kLocalUser, .uid = found->idiag_uid};
}

}  // namespace

SocketOwner PeerSocketOwner(const tcp::endpoint& accepted_local, const tcp::endpoint& accepted_peer) {
  const tcp::endpoint local = Unmapped(accepted_local);
  const tcp::endpoint peer = Unmapped(accepted_peer);
  if (local.address().is_v4() != peer.address().is_v4()) return {};
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  const DiagRequest request = RequestFor(local, peer);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) std::array<char, kAnswerSize> answer{};
  ssize_t received = -1;
  if (::sendto(fd, &request, sizeof(request), 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof(kernel)) == static_cast<ssize_t>(sizeof(request))) {
    // The kernel has queued its answer by the time the request returns: never wait for one.
    received = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
  }
  ::close(fd);
  if (received <= 0) return {};
  return ReadAnswer(reinterpret_cast<const nlmsghdr*>(answer.data()), static_cast<std::size_t>(received),
                    local, peer);
}

}  // namespace zelto::platform::linux_backend
