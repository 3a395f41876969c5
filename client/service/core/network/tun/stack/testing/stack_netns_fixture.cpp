/*
 * Echo handler and blocking kernel-socket helpers for the stack's namespace tests. Each accepted
 * TCP connection or UDP flow is first recorded under mu_, then echoed by a detached coroutine on
 * the handler's executor. The TCP echo acknowledges bytes only after writing them back, so the
 * client's receive window reopens at the echo's pace. RouteThroughAdapter configures the namespace
 * with ip commands, and the socket helpers drive traffic through it.
 */
#include "client/service/core/network/tun/stack/testing/stack_netns_fixture.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstring>

#include "client/service/core/network/tun/stack/tcp_conn.h"
#include "client/service/core/network/tun/stack/udp_flow.h"
#include "tests/support/netns_fixture.h"

namespace zelto::tun {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> EchoTcp(std::shared_ptr<TcpConn> conn) {
  std::vector<std::byte> buffer(32 * 1024);
  for (;;) {
    // Read returns 0 once the client's FIN arrives and everything before it was read; the loop
    // then ends with a graceful Close, while an error returns without one.
    auto n = co_await conn->Read(buffer);
    if (!n.ok()) co_return;
    if (*n == 0) break;
    auto written = co_await conn->Write(std::span(buffer).first(*n));
    if (!written.ok()) co_return;
    // Acknowledged only after Write has queued the copy, so the client may send no faster than
    // bytes are echoed back.
    conn->Acknowledge(*n);
  }
  conn->Close();
}

asio::awaitable<void> EchoUdp(std::shared_ptr<UdpFlow> flow) {
  for (;;) {
    auto datagram = co_await flow->Receive();
    if (!datagram.ok()) co_return;
    flow->Send(*datagram);
  }
}

}  // namespace

void EchoHandler::HandleTcp(std::shared_ptr<TcpConn> conn) {
  Record(conn->Flow());
  asio::co_spawn(executor_, EchoTcp(std::move(conn)), asio::detached);
}

void EchoHandler::HandleUdp(std::shared_ptr<UdpFlow> flow) {
  Record(flow->Flow());
  asio::co_spawn(executor_, EchoUdp(std::move(flow)), asio::detached);
}

std::vector<FlowDescription> EchoHandler::Flows() {
  std::lock_guard lock(mu_);
  return flows_;
}

void EchoHandler::Record(const FlowDescription& flow) {
  std::lock_guard lock(mu_);
  flows_.push_back(flow);
}

void RouteThroughAdapter(const std::string& ns, const std::string& device) {
  using testing::Ip;
  Ip({"-n", ns, "addr", "add", "198.18.0.1/15", "dev", device});
  Ip({"-n", ns, "-6", "addr", "add", "fd18::1/64", "dev", device, "nodad"});
  // Two /1 halves per family cover every destination and, being longer prefixes, win over any
  // default route.
  for (const char* prefix : {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"}) {
    Ip({"-n", ns, "route", "add", prefix, "dev", device});
  }
}

SockAddr::SockAddr(const asio::ip::address& address, std::uint16_t port) {
  const asio::ip::tcp::endpoint endpoint(address, port);
  std::memcpy(&storage, endpoint.data(), endpoint.size());
  len = static_cast<socklen_t>(endpoint.size());
}

Socket::Socket(const asio::ip::address& address, int type)
    : fd_(::socket(address.is_v4() ? AF_INET : AF_INET6, type, 0)) {
  // Blocking calls give up after 20 s, so a stalled test fails instead of hanging.
  timeval limit{20, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

std::pair<asio::ip::address, std::uint16_t> LocalEndpoint(int fd) {
  asio::ip::tcp::endpoint endpoint;
  socklen_t len = static_cast<socklen_t>(endpoint.capacity());
  // getsockname reports the address's actual length, which resize applies so the IPv4 or IPv6 form
  // is read.
  getsockname(fd, endpoint.data(), &len);
  endpoint.resize(len);
  return {endpoint.address(), endpoint.port()};
}

bool SendAll(int fd, const void* data, std::size_t len) {
  const auto* at = static_cast<const char*>(data);
  while (len > 0) {
    // MSG_NOSIGNAL turns a write to a reset connection into an error return instead of SIGPIPE.
    const ssize_t n = ::send(fd, at, len, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += n;
    len -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zelto::tun
