// The user that owns the other end of a TCP connection accepted on this machine, asked of the kernel
// (sock_diag) by the connection's exact address and port pair, IPv4 or IPv6, whatever device the client's
// socket is bound to.
#pragma once

#include <sys/types.h>

#include <boost/asio/ip/tcp.hpp>

namespace zelto::platform::linux_backend {

struct SocketOwner {
  enum class Kind {
    kLocalUser,  // a socket of a process on this machine, owned by `uid`
    kNotLocal,   // no socket of this machine holds the pair, from an address not ours: another machine
    kUnknown,    // the socket is closed or gone (from an address of ours), or the kernel could not be asked:
                 // nobody to trust
  };
  Kind kind = Kind::kUnknown;
  uid_t uid = 0;  // only with kLocalUser
};

// `local` and `peer` are the accepted socket's own address and its peer's. Netlink requests (one for a
// socket bound to no device, the usual caller; at most five, however many devices the machine has) whose
// answers the kernel gives before each request returns, so it never waits on anything: fit for an event loop.
SocketOwner PeerSocketOwner(const boost::asio::ip::tcp::endpoint& local,
                            const boost::asio::ip::tcp::endpoint& peer);

}  // namespace zelto::platform::linux_backend
