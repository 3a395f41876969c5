// The dialer against a real routing table: a client namespace whose default traffic is captured by split
// routes into a TUN device "wintun777" (held open by the test), with a veth uplink to a peer namespace
// that serves the targets.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/core/network/tun/dial/testing/coroutine_fixture.h"
#include "client/service/core/network/tun/dial/tunnel_tcp_dialer.h"
#include "gtest/gtest.h"
#include "tests/support/held_tun.h"
#include "tests/support/netns_network.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using testing::Ip;
using testing::RunInNetns;
using testing::ScopedNetns;
using testing::ScopedNetnsEntry;

// The port every peer listener binds and every Target string names.
constexpr uint16_t kPort = 7000;

// Reads back the interface the socket is bound to. It gives 0 when unbound and -1 if the query
// fails, which never equals a real index.
int SocketIndex(int fd) {
  int index = -1;
  socklen_t length = sizeof(index);
  if (getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &length) != 0) return -1;
  return index;
}

// Whether a packet read off the TUN is a TCP SYN to `target` (IPv4 or IPv6, no extension headers).
bool IsSynTo(const uint8_t* packet, size_t length, const asio::ip::address& target) {
  // For IPv4, the low nibble of byte 0 is the header length in 32-bit words, so IHL 5 puts the TCP
  // header at 20 and its flags at byte 33. Byte 9 is the protocol, bytes 16 to 19 the destination,
  // and 0x02 in the flags is SYN.
  if (length >= 20 && (packet[0] >> 4) == 4 && target.is_v4()) {
    const size_t header = (packet[0] & 0x0F) * 4u;
    const auto destination = target.to_v4().to_bytes();
    return packet[9] == IPPROTO_TCP && length >= header + 14 &&
           std::memcmp(packet + 16, destination.data(), 4) == 0 && (packet[header + 13] & 0x02) != 0;
  }
  // IPv6 has a fixed 40-byte header, with next-header at byte 6, destination at 24 to 39 and TCP
  // flags at 53, hence the 54-byte minimum.
  if (length >= 54 && (packet[0] >> 4) == 6 && target.is_v6()) {
    const auto destination = target.to_v6().to_bytes();
    return packet[6] == IPPROTO_TCP && std::memcmp(packet + 24, destination.data(), 16) == 0 &&
           (packet[40 + 13] & 0x02) != 0;
  }
  return false;
}

// Per-family test data. uplink_source is the client's cl0 address, the source the peer must see
// when a connect leaves by the uplink rather than the TUN.
struct Family {
  const char* name;
  int domain;
  const char* target;  // on the peer, reached by the client's default route
  const char* uplink_source;
};

// The targets live on the peer's loopback device and are reached only by routing.
const Family kFamilies[] = {
    {"IPv4", AF_INET, "198.51.100.10", "203.0.113.2"},
    {"IPv6", AF_INET6, "2001:db8:100::10", "2001:db8::2"},
};

class BoundDialerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // The uplink: name, address, gateway, peer name, peer address, the same for IPv6, default-route metric.
    testing::AddVethUplink(client_, peer_,
                           {"cl0", "203.0.113.2/24", "203.0.113.1", "up0", "203.0.113.1/24", "2001:db8::2/64",
                            "2001:db8::1", "2001:db8::1/64", 0});
    const std::string c = client_.name();
    const std::string p = peer_.name();
    // Replies from the targets arrive over cl0, while the split routes point back to their source
    // through the TUN. A reverse-path check would judge such packets by that route.
    client_.Sysctl("net/ipv4/conf/all/rp_filter", "0");
    // The targets as single addresses on the peer's loopback, so the peer answers for them.
    Ip({"-n", p, "addr", "add", "198.51.100.10/32", "dev", "lo"});
    Ip({"-n", p, "addr", "add", "2001:db8:100::10/128", "dev", "lo"});

    // Created from inside the client namespace so the device lives there. tun_ holds it for the
    // whole test, and its descriptor is where packets are read.
    tun_ = RunInNetns(client_, [] { return std::make_unique<testing::HeldTun>("wintun777"); });
    Ip({"-n", c, "addr", "add", "198.18.0.1/32", "dev", "wintun777"});
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // staying tentative.
    Ip({"-n", c, "addr", "add", "fd18::1/128", "dev", "wintun777", "nodad"});
    Ip({"-n", c, "link", "set", "wintun777", "up"});
    // The two /1 halves cover every IPv4 address. Being longer than the /0 default via cl0, they
    // win the route lookup for any socket not bound to cl0.
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
      Ip({"-n", c, "route", "add", half, "via", "198.18.0.1", "dev", "wintun777"});
    }
    // The same split for IPv6.
    for (const char* half : {"::/1", "8000::/1"})
      Ip({"-n", c, "-6", "route", "add", half, "dev", "wintun777"});

    // The test thread enters the client namespace, so the dialer, if_nametoindex and the acceptors
    // below all work there. TearDown leaves it before the namespaces go away.
    inside_.emplace(client_);
    uplink_index_ = static_cast<int32_t>(if_nametoindex("cl0"));
    ASSERT_GT(uplink_index_, 0);
  }

  void TearDown() override { inside_.reset(); }

  // A listening socket of the peer namespace on `target`:kPort.
  int PeerListener(const Family& family) {
    // The socket is made inside the peer namespace and stays there after RunInNetns returns. The
    // result is -1 if bind or listen fails.
    const asio::ip::address target = asio::ip::make_address(family.target);
    return RunInNetns(peer_, [&] {
      const int fd = socket(family.domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const asio::ip::tcp::endpoint endpoint(target, kPort);
      if (bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
      }
      return fd;
    });
  }

  static std::string Target(const Family& family) {
    const std::string port = std::to_string(kPort);
    // IPv6 targets are bracketed, e.g. "[2001:db8:100::10]:7000", as SplitHostPort requires.
    if (family.domain == AF_INET6) return std::string("[") + family.target + "]:" + port;
    return std::string(family.target) + ":" + port;
  }

  ScopedNetns client_{"zbd"};
  ScopedNetns peer_{"zbd"};
  std::optional<ScopedNetnsEntry> inside_;
  std::unique_ptr<testing::HeldTun> tun_;
  int32_t uplink_index_ = 0;
};

TEST_F(BoundDialerNetns, BoundConnectLeavesByTheUplinkPastTheSplitRoutes) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    const int listener = PeerListener(family);
    ASSERT_GE(listener, 0);
    BoundDialer dialer;
    dialer.SetInterface("cl0", uplink_index_);

    asio::io_context io;
    std::optional<common::Result<Conn>> dialed = Await(io, dialer.DialContext("tcp", Target(family)));
    ASSERT_TRUE(dialed);
    common::Result<Conn>& conn = *dialed;
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    // The connect succeeded despite the split routes, and the socket carries cl0's index.
    EXPECT_EQ(SocketIndex(std::get<asio::ip::tcp::socket>(*conn).native_handle()), uplink_index_);

    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    // The handshake completed during the dial, so accept finds the connection waiting. Its source
    // must be the cl0 address, not the TUN's 198.18.0.1.
    const int accepted = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    ASSERT_GE(accepted, 0);
    asio::ip::tcp::endpoint seen;
    // Copies only the length accept filled in, which matches the family's sockaddr size.
    std::memcpy(seen.data(), &peer, length);
    EXPECT_EQ(seen.address().to_string(), family.uplink_source);
    close(accepted);
    close(listener);
  }
}

TEST_F(BoundDialerNetns, UnboundConnectEntersTheTun) {
  for (const Family& family : kFamilies) {
    SCOPED_TRACE(family.name);
    BoundDialer dialer;  // no interface: follows the routing table
    asio::io_context io;
    const std::string target = Target(family);
    // Detached because nothing answers in the TUN and the dial never finishes; io.stop ends it.
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { (void)co_await dialer.DialContext("tcp", target); },
        asio::detached);
    // io runs on its own thread so this thread can read the TUN descriptor meanwhile.
    std::thread dialing([&io] { io.run(); });

    bool syn_seen = false;
    uint8_t packet[2048];
    // Up to 50 packets are read, each awaited for at most 5 s, since other packets may enter the
    // TUN first. A poll timeout or a read error ends the search.
    for (int reads = 0; reads < 50 && !syn_seen; ++reads) {
      pollfd ready{tun_->fd(), POLLIN, 0};
      if (poll(&ready, 1, 5000) <= 0) break;
      const ssize_t n = read(tun_->fd(), packet, sizeof(packet));
      if (n <= 0) break;
      syn_seen = IsSynTo(packet, static_cast<size_t>(n), asio::ip::make_address(family.target));
    }
    io.stop();
    dialing.join();
    EXPECT_TRUE(syn_seen);
  }
}

TEST_F(BoundDialerNetns, TunnelPathsDialByTheUplinkAndGiveUpAtTheirTimeLimit) {
  // IPv4 only.
  const Family& family = kFamilies[0];
  const int listener = PeerListener(family);
  ASSERT_GE(listener, 0);
  BoundDialer bound;
  bound.SetInterface("cl0", uplink_index_);
  asio::io_context io;
  // With the binding, the tunnel dialer connects over cl0 within its 5 s limit, and the peer
  // accepts.
  auto dialed = Await(
      io, NewTunnelTCPDialer(bound)->DialTCP(io.get_executor(), Target(family), std::chrono::seconds(5)));
  ASSERT_TRUE(dialed);
  ASSERT_TRUE(dialed->ok()) << dialed->error().Message();
  const int accepted = accept(listener, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) close(accepted);
  close(listener);

  // Unbound, the SYN goes into the TUN, where nothing answers: the path's own limit ends the dial.
  BoundDialer unbound;
  auto timed_out = Await(io, NewTunnelTCPDialer(unbound)->DialTCP(io.get_executor(), Target(family),
                                                                  std::chrono::milliseconds(200)));
  ASSERT_TRUE(timed_out);
  ASSERT_FALSE(timed_out->ok());
  // The failure must carry a timeout in its chain, with exactly the dial prefix followed by "i/o
  // timeout".
  EXPECT_TRUE(timed_out->error().IsTimeoutInChain());
  EXPECT_EQ(timed_out->error().Message(), "dial tcp " + Target(family) + ": i/o timeout");
}

TEST_F(BoundDialerNetns, BindsOnlyGlobalUnicastTargets) {
  struct Case {
    const char* target;  // empty: a wildcard listen
    bool bound;
  };
  const Case cases[] = {
      {"198.51.100.10", true}, {"2001:db8:100::10", true}, {"", true},         {"127.0.0.1", false},
      {"::1", false},          {"169.254.7.7", false},     {"fe80::1", false}, {"224.0.0.1", false},
      {"0.0.0.0", false},
  };
  BoundDialer dialer;
  dialer.SetInterface("cl0", uplink_index_);
  for (const Case& c : cases) {
    std::optional<asio::ip::address> target;
    if (*c.target != '\0') target = asio::ip::make_address(c.target);
    // IPv4 targets get an AF_INET socket, while IPv6 targets and the wildcard get AF_INET6.
    // Control succeeds in every case, whether it binds or not.
    const int fd = socket(target && target->is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_TRUE(dialer.Control(fd, target).ok()) << c.target;
    EXPECT_EQ(SocketIndex(fd), c.bound ? uplink_index_ : 0) << c.target;
    close(fd);
  }
}

TEST_F(BoundDialerNetns, LoopbackDialsStayUnboundWhileAnInterfaceIsSet) {
  asio::io_context io;
  // Port 0 lets the kernel choose a free loopback port.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  BoundDialer dialer;
  dialer.SetInterface("cl0", uplink_index_);
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::optional<common::Result<Conn>> dialed = Await(io, dialer.DialContext("tcp", target));
  ASSERT_TRUE(dialed);
  common::Result<Conn>& conn = *dialed;
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // Index 0: the loopback target was never bound, though cl0 is set.
  EXPECT_EQ(SocketIndex(std::get<asio::ip::tcp::socket>(*conn).native_handle()), 0);
}

TEST_F(BoundDialerNetns, NameOnlyIsLookedUpPerSocketAndAnUnknownNameFailsTheDial) {
  BoundDialer dialer;
  // With a name only, Control looks up cl0 for each socket, and the wildcard listen gets its
  // index.
  dialer.SetInterface("cl0", 0);
  asio::io_context io;
  auto socket = dialer.ListenPacket(io.get_executor(), "udp", ":0");
  ASSERT_TRUE(socket.ok()) << socket.error().Message();
  EXPECT_EQ(SocketIndex(socket->native_handle()), uplink_index_);

  // A name with no interface behind it fails the next dial with ENODEV. A UDP dial to a global
  // target reaches Control without needing anyone to answer.
  dialer.SetInterface("gone0", 0);
  std::optional<common::Result<Conn>> dialed = Await(io, dialer.DialContext("udp", "198.51.100.10:53"));
  ASSERT_TRUE(dialed);
  common::Result<Conn>& conn = *dialed;
  ASSERT_FALSE(conn.ok());
  EXPECT_TRUE(conn.error().HasErrnoInChain(ENODEV)) << conn.error().Message();
}

TEST_F(BoundDialerNetns, WildcardIpv6ListenIsBoundAndCarriesIpv4) {
  BoundDialer dialer;
  dialer.SetInterface("cl0", uplink_index_);
  asio::io_context io;
  auto socket = dialer.ListenPacket(io.get_executor(), "udp", ":0");
  ASSERT_TRUE(socket.ok()) << socket.error().Message();
  // An empty host with "udp" binds the IPv6 wildcard with v6_only off, so IPv4 is carried too, and
  // the socket is still bound to cl0.
  EXPECT_TRUE(socket->local_endpoint().address().is_v6());
  asio::ip::v6_only v6_only;
  socket->get_option(v6_only);
  EXPECT_FALSE(v6_only.value());
  EXPECT_EQ(SocketIndex(socket->native_handle()), uplink_index_);
}

}  // namespace
}  // namespace zelto::tun
