#include "client/service/core/j6/tcp_dialer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <variant>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/tunnel_url.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

common::Error DialError(const std::string& address, const common::Error& cause) {
  return common::Errorf("dial tcp %s: %w", address, cause);
}

asio::awaitable<common::Result<tcp::socket>> Connect(asio::any_io_executor executor, std::string address) {
  auto split = SplitHostPort(address);
  if (!split) co_return DialError(address, split.error());
  tcp::resolver resolver(executor);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(split->Host, split->Port, kNoThrow);
  if (resolve_ec) co_return DialError(address, ErrorFromAsio(resolve_ec));
  tcp::socket socket(executor);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, kNoThrow);
  if (connect_ec) co_return DialError(address, ErrorFromAsio(connect_ec));
  co_return std::move(socket);
}

class PlainDialer final : public TCPDialer {
 public:
  asio::awaitable<common::Result<tcp::socket>> DialTCP(asio::any_io_executor executor, std::string address,
                                                       std::chrono::nanoseconds timeout) override {
    asio::steady_timer timer(executor, timeout);
    auto outcome = co_await (Connect(executor, address) || timer.async_wait(kNoThrow));
    if (outcome.index() == 1) co_return DialError(address, ErrorFromAsio({}, /*deadline_passed=*/true));
    co_return std::move(std::get<0>(outcome));
  }
};

}  // namespace

std::shared_ptr<TCPDialer> PlainTCPDialer() {
  static const auto plain = std::make_shared<PlainDialer>();
  return plain;
}

std::shared_ptr<TCPDialer> CurrentTCPDialer() {
  const InstalledTCPDialer* installed = common::Owned<InstalledTCPDialer>::Find();
  return installed != nullptr ? installed->dialer() : PlainTCPDialer();
}

}  // namespace zelto::j6
