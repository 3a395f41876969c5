// Sessions over several server addresses against j6-testd: the round robin, the callbacks of refused and
// unreachable addresses, and a transfer that survives the loss of a path.
#include "client/service/core/j6/proxy/multipath_ws_dialer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/service/common/format.h"
#include "client/service/core/j6/proxy/dialer.h"
#include "client/service/core/j6/testing/interop_support.h"
#include "client/service/core/j6/testing/j6_peer.h"
#include "tests/support/test_support.h"

namespace zelto::j6 {
namespace {

namespace asio = boost::asio;
using testing::DeadAddress;
using testing::J6Peer;

// A loopback port with nothing listening (bound once, then released).
class MultipathWSDialerTest : public ::testing::Test {
 protected:
  ~MultipathWSDialerTest() override {
    if (dialer_.impl) (void)dialer_.Close();
  }

  template <class T>
  T Run(asio::awaitable<T> task) {
    return pool_.Run(std::move(task));
  }

  multipathWSDialer& Dial(const std::string& url,
                          std::chrono::nanoseconds dial_waits = std::chrono::seconds(5)) {
    DialerOptions options;
    options.credentials = std::make_shared<testing::FixedCredentials>("", "");
    options.stagger_delay = std::chrono::milliseconds(10);
    options.tcp_timeout = options.handshake_timeout = dial_waits;
    options.events = events_;
    auto made = GetDialer(io_.get_executor(), url, options);
    EXPECT_TRUE(made);
    dialer_ = *made;
    return *dialer_.impl;
  }

  const std::shared_ptr<testing::RecordedTunnelEvents> events_ =
      std::make_shared<testing::RecordedTunnelEvents>();
  testing::IoPool pool_;
  asio::io_context& io_ = pool_.io();
  Dialer dialer_;
};

TEST_F(MultipathWSDialerTest, RefusedCredentialStopsAtTheFirstAddress) {
  J6Peer peer({"-ws", "127.0.0.2:0,127.0.0.3:0,127.0.0.4:0", "-upgrade-status", "401"});
  const auto ws = peer.Listeners("ws");
  testing::CallRecorder& auth = events_->auth;
  testing::CallRecorder& all_failed = events_->all;
  auto& dialer = Dial("j6ws://tunnel.test/?addrs=" + ws[0] + "," + ws[1] + "," + ws[2]);

  const auto session = Run(dialer.getSession());
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().Message(),
            "client fatal error: websocket upgrade failed: websocket: bad handshake");
  ASSERT_TRUE(auth.WaitFor(1));
  EXPECT_EQ(auth.Seen(), std::vector<std::string>{"401"});
  const auto accepts = peer.Records("accept");
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0].value("local", ""), ws[1]);  // the round robin starts at the second address
  EXPECT_TRUE(all_failed.Seen().empty());
}

TEST_F(MultipathWSDialerTest, EveryAddressDownReportsTheWholeList) {
  const std::vector<std::string> addrs = {DeadAddress("127.0.0.2"), DeadAddress("127.0.0.3"),
                                          DeadAddress("127.0.0.4")};
  testing::CallRecorder& all_failed = events_->all;
  testing::CallRecorder& conn_errors = events_->connection;
  auto& dialer = Dial("j6ws://tunnel.test/?addrs=" + addrs[0] + "," + addrs[1] + "," + addrs[2]);

  for (int attempt = 1; attempt <= 3; ++attempt) {
    const auto session = Run(dialer.getSession());
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().Message().starts_with("all 3 addresses failed, last error: tcp dial to "))
        << session.error().Message();
    ASSERT_TRUE(all_failed.WaitFor(attempt));
    // The whole list each time; the records accumulate over attempts.
    EXPECT_EQ(all_failed.Seen().back(),
              addrs[0] + "," + addrs[1] + "," + addrs[2] + " " + std::to_string(3 * attempt));
  }
  // A refused connection is fatal (retry limit 2): the third failure of each address reports it.
  ASSERT_TRUE(conn_errors.WaitFor(3));
  for (const auto& seen : conn_errors.Seen()) EXPECT_TRUE(seen.starts_with("fatal ")) << seen;
}

// One TCP flow through the dialer to the peer's echo target: `size` bytes out and back.
asio::awaitable<common::Result<std::string>> Echo(multipathWSDialer& dialer, std::string target,
                                                  std::size_t size) {
  auto stream = co_await dialer.DialContext("tcp", target);
  if (!stream) co_return stream.error();
  std::vector<std::byte> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = std::byte((i * 131 + i / 7) & 0xff);
  std::vector<std::byte> back(size);
  std::size_t received = 0;
  // Write in pieces and read as we go, so the echo never waits on a full buffer.
  for (std::size_t sent = 0; sent < size || received < size;) {
    if (sent < size) {
      const std::size_t n = std::min<std::size_t>(16384, size - sent);
      if (auto w = co_await (*stream)->Write(std::span(data).subspan(sent, n)); !w) co_return w.error();
      sent += n;
    }
    while (received < sent) {
      auto r = co_await (*stream)->Read(std::span(back).subspan(received));
      if (!r) co_return r.error();
      received += *r;
    }
  }
  (void)(*stream)->Close();
  co_return std::string(back == data ? "intact" : "corrupt");
}

TEST_F(MultipathWSDialerTest, SessionKeepsTwoPathsAndSurvivesLosingOne) {
  J6Peer peer({"-ws", "127.0.0.2:0,127.0.0.3:0,127.0.0.4:0", "-echo", "127.0.0.1:0", "-drop-path-after",
               "300000", "-log-frames=false", "-log-ws=false"});
  const auto ws = peer.Listeners("ws");
  auto& dialer = Dial("j6ws://tunnel.test/?addrs=" + ws[0] + "," + ws[1] + "," + ws[2]);
  EXPECT_FALSE(dialer.GetMultipathStats());

  const auto session = Run(dialer.getSession());
  ASSERT_TRUE(session) << session.error().Message();
  ASSERT_TRUE(peer.WaitFor("path_open", [](const auto& r) { return r.size() >= 2; }));
  auto opens = peer.Records("path_open");
  const auto accepts = peer.Records("accept");
  ASSERT_GE(accepts.size(), 2u);
  EXPECT_EQ(accepts[0].value("local", ""), ws[1]);  // first path: the second address
  EXPECT_EQ(accepts[1].value("local", ""), ws[2]);  // top-up: the next one
  EXPECT_EQ(opens[0].value("session", ""), opens[1].value("session", ""));

  const auto echoed = Run(Echo(dialer, peer.Listeners("echo").at(0), 1 << 20));
  ASSERT_TRUE(echoed) << echoed.error().Message();
  EXPECT_EQ(*echoed, "intact");
  EXPECT_FALSE(peer.Records("path_drop").empty());

  (void)dialer_.Close();
  const auto after = Run(dialer.DialContext("tcp", peer.Listeners("echo").at(0)));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "dialer closed");
}

// A server that takes the connection and never answers the upgrade, with waits of an hour: the dialer's
// close ends the dial under way, the session fails as closed, and nothing is reported against the address.
TEST_F(MultipathWSDialerTest, CloseEndsAPathDialThatNeverGetsAnAnswer) {
  asio::io_context server_io;
  asio::ip::tcp::acceptor silent(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto& dialer = Dial("j6ws://tunnel.test/?addrs=" + address, std::chrono::hours(1));

  auto session = asio::co_spawn(
      io_,
      [&dialer]() -> asio::awaitable<std::string> {
        auto made = co_await dialer.getSession();
        co_return made ? "session" : made.error().Message();
      },
      asio::use_future);
  asio::ip::tcp::socket accepted(server_io);
  silent.accept(accepted);  // the dial is at its upgrade now
  (void)dialer_.Close();
  ASSERT_EQ(session.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(session.get(), "dialer closed");
  EXPECT_TRUE(events_->connection.Seen().empty());
  EXPECT_TRUE(events_->all.Seen().empty());
}

}  // namespace
}  // namespace zelto::j6
