/*
 * Checks the dialer without network namespaces. It covers which addresses count as global unicast,
 * that the reported interface name and index change together, and what BindAtStartup leaves in a
 * dialer. It also checks the exact errors for malformed dials and listens, and that loopback
 * targets succeed even when the set interface does not exist. Dials run to completion on a local
 * io_context through Await.
 */
#include "client/service/core/network/tun/dial/bound_dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>

#include "client/service/core/network/tun/dial/startup_binding.h"
#include "client/service/core/network/tun/dial/testing/coroutine_fixture.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;

TEST(IsGlobalUnicast, JudgesTargetsTheWayTheBindingNeeds) {
  struct Case {
    const char* ip;
    bool global;
  };
  const Case cases[] = {
      {"198.51.100.10", true},
      {"10.1.2.3", true},
      {"2001:db8::1", true},
      {"::ffff:203.0.113.5", true},
      {"127.0.0.1", false},
      {"127.9.9.9", false},
      {"::1", false},
      {"::ffff:127.0.0.1", false},
      {"169.254.1.1", false},
      {"fe80::1", false},
      {"224.0.0.251", false},
      {"ff02::1", false},
      {"0.0.0.0", false},
      {"::", false},
      {"255.255.255.255", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsGlobalUnicast(asio::ip::make_address(c.ip)), c.global) << c.ip;
  }
}

// Each SetInterface replaces both fields together; 30 is kDefaultRoutingMark.
TEST(BoundDialer, ReportsNameAndIndexAsOnePairAndTheRoutingMark) {
  BoundDialer dialer;
  DialerInfo info = dialer.GetDialerInfo();
  EXPECT_EQ(info.InterfaceName, "");
  EXPECT_EQ(info.InterfaceIndex, 0);

  dialer.SetInterface("eth0", 2);
  dialer.SetRoutingMark(kDefaultRoutingMark);
  info = dialer.GetDialerInfo();
  EXPECT_EQ(info.InterfaceName, "eth0");
  EXPECT_EQ(info.InterfaceIndex, 2);
  EXPECT_EQ(info.RoutingMark, 30);

  dialer.SetInterface("wlan0", 7);
  info = dialer.GetDialerInfo();
  EXPECT_EQ(info.InterfaceName, "wlan0");
  EXPECT_EQ(info.InterfaceIndex, 7);
}

TEST(BindAtStartup, TakesThePrimaryInterfaceAsItIsOrStaysUnbound) {
  BoundDialer unbound;
  // With no interface the dialer stays unbound but still gets the routing mark 30.
  BindAtStartup(unbound, std::nullopt);
  EXPECT_EQ(unbound.GetDialerInfo().InterfaceName, "");
  EXPECT_EQ(unbound.GetDialerInfo().InterfaceIndex, 0);
  EXPECT_EQ(unbound.GetDialerInfo().RoutingMark, 30);

  BoundDialer bound;  // no VPN-device filter at start-up
  // The interface is taken as given, here a TUN-named device with index 12.
  BindAtStartup(bound, gateway::Interface{12, "198.18.0.1", "wintun777", "198.18.0.1", {}});
  EXPECT_EQ(bound.GetDialerInfo().InterfaceName, "wintun777");
  EXPECT_EQ(bound.GetDialerInfo().InterfaceIndex, 12);
  EXPECT_EQ(bound.GetDialerInfo().RoutingMark, 30);
}

TEST(BoundDialer, RefusesMalformedDialsWithAClearError) {
  struct Case {
    std::string network;
    std::string address;
    std::string error;
  };
  // Each case fails before any socket exists, so the missing interface "eth-none" never comes into
  // play. The tcp6 case fails because its only address is IPv4.
  const Case cases[] = {
      {"tcpx", "198.51.100.1:80", "dial tcpx 198.51.100.1:80: unknown network tcpx"},
      {"tcp", "198.51.100.1", "dial tcp 198.51.100.1: missing port in address"},
      {"udp", "198.51.100.1:http", "dial udp 198.51.100.1:http: invalid port \"http\""},
      {"tcp", "2001:db8::1:80", "dial tcp 2001:db8::1:80: too many colons in address"},
      {"tcp6", "198.51.100.1:80", "dial tcp6 198.51.100.1:80: no suitable address found"},
  };
  asio::io_context io;
  BoundDialer dialer;
  dialer.SetInterface("eth-none", 0);
  for (const Case& c : cases) {
    std::optional<common::Result<Conn>> dialed = Await(io, dialer.DialContext(c.network, c.address));
    ASSERT_TRUE(dialed);
    common::Result<Conn>& conn = *dialed;
    ASSERT_FALSE(conn.ok()) << c.network << " " << c.address;
    EXPECT_EQ(conn.error().Message(), c.error);
  }
}

TEST(BoundDialer, RefusesMalformedListens) {
  asio::io_context io;
  BoundDialer dialer;
  // Listens need a datagram network and a literal IP of the right family; host names are not
  // resolved.
  EXPECT_EQ(dialer.ListenPacket(io.get_executor(), "tcp", ":0").error().Message(),
            "listen tcp :0: unknown network tcp");
  EXPECT_EQ(dialer.ListenPacket(io.get_executor(), "udp", "localhost:0").error().Message(),
            "listen udp localhost:0: invalid IP address localhost");
  EXPECT_EQ(dialer.ListenPacket(io.get_executor(), "udp4", "[::1]:0").error().Message(),
            "listen udp4 [::1]:0: invalid IP address ::1");
}

TEST(BoundDialer, DialsLoopbackWithAnInterfaceSetAndNoSuchInterface) {
  // A binding would fail here (no interface has that name); loopback targets never get one.
  asio::io_context io;
  // The acceptor takes a free loopback port. Both the dial and the udp4 listen succeed because
  // Control returns for loopback targets before it would look up "eth-none".
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  BoundDialer dialer;
  dialer.SetInterface("eth-none", 0);
  const std::string target = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  std::optional<common::Result<Conn>> dialed = Await(io, dialer.DialContext("tcp", target));
  ASSERT_TRUE(dialed);
  EXPECT_TRUE(dialed->ok());

  auto socket = dialer.ListenPacket(io.get_executor(), "udp4", "127.0.0.1:0");
  EXPECT_TRUE(socket.ok());
}

}  // namespace
}  // namespace zelto::tun
