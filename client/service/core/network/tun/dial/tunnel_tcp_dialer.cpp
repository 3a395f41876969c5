/*
 * Adapts the interface-bound dialer to J6's TCP dialer interface, for the tunnel's own
 * connections. DialTCP moves the work onto the caller's executor, where the dial races a timer set
 * to the given timeout. If the timer wins, the result is a deadline error wrapped as "dial tcp
 * <address>: ...". A dial error passes through unchanged. On success the plain TCP socket is taken
 * out of the returned connection.
 */
#include "client/service/core/network/tun/dial/tunnel_tcp_dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string>
#include <utility>
#include <variant>

#include "client/service/common/format.h"
#include "client/service/core/j6/async.h"
#include "client/service/core/j6/net_error.h"

namespace zelto::tun {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

class TunnelTCPDialer final : public j6::TCPDialer {
 public:
  explicit TunnelTCPDialer(const BoundDialer& dialer) : dialer_(dialer) {}

  asio::awaitable<common::Result<tcp::socket>> DialTCP(asio::any_io_executor executor, std::string address,
                                                       std::chrono::nanoseconds timeout) override {
    // The socket belongs to the caller's executor, so the dial runs there.
    co_return co_await j6::RunOn(executor, Dial(std::move(address), timeout));
  }

 private:
  asio::awaitable<common::Result<tcp::socket>> Dial(std::string address, std::chrono::nanoseconds timeout) {
    asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
    // The awaitable `||` cancels whichever operation loses and yields a variant: index 0 holds the
    // dial's result, index 1 the timer's.
    auto outcome = co_await (dialer_.DialContext("tcp", address) ||
                             timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The timer finished first. An empty error code with deadline_passed set gives the same
    // time-out error an expired socket operation would.
    if (outcome.index() == 1) {
      co_return common::Errorf("dial tcp %s: %w", address, j6::ErrorFromAsio({}, /*deadline_passed=*/true));
    }
    common::Result<Conn> connected = std::move(std::get<0>(outcome));
    if (!connected) co_return connected.error();  // already "dial tcp <address>: ..." with its errno
    // std::get throws if the connection holds anything but a tcp::socket.
    co_return std::move(std::get<tcp::socket>(*connected));
  }

  // A reference, not a copy: every socket this dialer makes carries the bound dialer's current
  // interface and mark.
  const BoundDialer& dialer_;
};

}  // namespace

std::shared_ptr<j6::TCPDialer> NewTunnelTCPDialer(const BoundDialer& dialer) {
  return std::make_shared<TunnelTCPDialer>(dialer);
}

}  // namespace zelto::tun
