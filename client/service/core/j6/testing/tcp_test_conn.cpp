#include "client/service/core/j6/testing/tcp_test_conn.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "client/service/core/j6/net_error.h"
#include "client/service/core/j6/tcp_dialer.h"

namespace zelto::j6::testing {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// One task reads while another writes; Close only shuts the socket down, which is safe from any thread
// and ends both.
class TCPTestConn final : public NetConn {
 public:
  explicit TCPTestConn(tcp::socket socket) : socket_(std::move(socket)) {}

  asio::awaitable<common::Result<std::size_t>> Read(std::span<std::byte> buffer) override {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ErrorFromAsio(ec);
    co_return n;
  }
  asio::awaitable<common::Result<std::size_t>> Write(std::span<const std::byte> buffer) override {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(buffer.data(), buffer.size()),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ErrorFromAsio(ec);
    co_return n;
  }
  common::Status Close() override {
    if (!closed_.exchange(true)) ::shutdown(socket_.native_handle(), SHUT_RDWR);
    return common::Status();
  }
  NetAddr LocalAddr() const override { return {"tcp", "local"}; }
  NetAddr RemoteAddr() const override { return {"tcp", "remote"}; }
  common::Status SetDeadline(std::optional<TimePoint>) override { return common::Status(); }
  common::Status SetReadDeadline(std::optional<TimePoint>) override { return common::Status(); }
  common::Status SetWriteDeadline(std::optional<TimePoint>) override { return common::Status(); }

 private:
  tcp::socket socket_;
  std::atomic<bool> closed_{false};
};

}  // namespace

asio::awaitable<common::Result<std::shared_ptr<NetConn>>> DialTestTCP(std::string address) {
  const auto executor = co_await asio::this_coro::executor;
  auto socket = co_await PlainTCPDialer()->DialTCP(executor, address, std::chrono::seconds(5));
  if (!socket.ok()) co_return socket.error();
  co_return std::shared_ptr<NetConn>(std::make_shared<TCPTestConn>(std::move(*socket)));
}

}  // namespace zelto::j6::testing
