// Needs root: clients run as other users through setpriv.
#include "client/service/core/platform/local_callers.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <optional>

#include "client/service/core/platform/linux/login_sessions.h"
#include "client/service/core/platform/linux/socket_owner.h"
#include "tests/support/other_user.h"

namespace zelto::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using linux_backend::PeerSocketOwner;
using linux_backend::SocketOwner;
using zelto::testing::CurlStatusCommand;
using zelto::testing::ProcessAsUser;

constexpr uid_t kNobody = 65534;

// A listener on a loopback address; Accept waits at most 5 s.
class Listener {
 public:
  explicit Listener(const asio::ip::address& address) : acceptor_(io_, tcp::endpoint(address, 0)) {}

  tcp::endpoint Endpoint() const { return acceptor_.local_endpoint(); }
  std::string Url() const {
    const tcp::endpoint end = Endpoint();
    const std::string host =
        end.address().is_v6() ? "[" + end.address().to_string() + "]" : end.address().to_string();
    return "http://" + host + ":" + std::to_string(end.port()) + "/";
  }
  std::optional<tcp::socket> Accept() {
    pollfd ready{.fd = acceptor_.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
    return acceptor_.accept();
  }
  tcp::socket Connect() {
    tcp::socket client(io_);
    client.connect(Endpoint());
    return client;
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

SocketOwner OwnerOf(const tcp::socket& accepted) {
  return PeerSocketOwner(accepted.local_endpoint(), accepted.remote_endpoint());
}

class SocketOwnerTest : public ::testing::TestWithParam<const char*> {
 protected:
  Listener listener_{asio::ip::make_address(GetParam())};
};

TEST_P(SocketOwnerTest, NamesTheUserOfAClientProcess) {
  ProcessAsUser client(kNobody, CurlStatusCommand("GET", listener_.Url()));
  std::optional<tcp::socket> accepted = listener_.Accept();
  ASSERT_TRUE(accepted);
  const SocketOwner owner = OwnerOf(*accepted);
  EXPECT_EQ(owner.kind, SocketOwner::Kind::kLocalUser);
  EXPECT_EQ(owner.uid, kNobody);
  accepted->close();

  tcp::socket own = listener_.Connect();
  accepted = listener_.Accept();
  ASSERT_TRUE(accepted);
  const SocketOwner own_owner = OwnerOf(*accepted);
  EXPECT_EQ(own_owner.kind, SocketOwner::Kind::kLocalUser);
  EXPECT_EQ(own_owner.uid, ::geteuid());
}

// A closed socket has no owner left: the kernel would report it as root's.
TEST_P(SocketOwnerTest, AClientThatClosedItsSocketIsNotTrusted) {
  listener_.Connect().close();
  std::optional<tcp::socket> accepted = listener_.Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(OwnerOf(*accepted).kind, SocketOwner::Kind::kUnknown);
}

TEST_P(SocketOwnerTest, PairsWithoutAClientSocketHereAreNotTakenForOne) {
  const tcp::endpoint listening = listener_.Endpoint();
  const bool v4 = listening.address().is_v4();
  // Another machine's address: no socket of this machine sends from it.
  const tcp::endpoint remote(asio::ip::make_address(v4 ? "192.0.2.1" : "2001:db8::1"), 40000);
  EXPECT_EQ(PeerSocketOwner(listening, remote).kind, SocketOwner::Kind::kNotLocal);
  // The kernel's lookup falls back to a listener on the peer's port: that is no client.
  const tcp::endpoint unused_local(listening.address(), 9);
  EXPECT_NE(PeerSocketOwner(unused_local, listening).kind, SocketOwner::Kind::kLocalUser);
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketOwnerTest, ::testing::Values("127.0.0.1", "::1"));

TEST(HumanUidRangeTest, ReadsLoginDefs) {
  using linux_backend::HumanUidRange;
  using linux_backend::UidRange;
  const struct {
    const char* text;
    UidRange range;
  } cases[] = {
      {"", {1000, 60000}},
      {"UID_MIN\t\t\t 500\nUID_MAX\t\t\t29999\n", {500, 29999}},
      {"# UID_MIN 10\n  UID_MIN 2000 \nGID_MIN 7\n", {2000, 60000}},
      {"UID_MIN 1x\nUID_MAX -1\nUID_MAX\n", {1000, 60000}},
      {"UID_MIN 70000\n", {70000, 60000}},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanUidRange(c.text), c.range) << c.text;
  EXPECT_FALSE((UidRange{70000, 60000}.Contains(65534)));
  EXPECT_FALSE(UidRange{}.Contains(kNobody));
}

// Admit on a connection from a client run as `uid` (root: this process).
bool AdmitsClientOf(uid_t uid, const LocalCallers& callers) {
  Listener listener(asio::ip::address_v4::loopback());
  std::optional<ProcessAsUser> other;
  std::optional<tcp::socket> own;
  if (uid == ::geteuid()) {
    own = listener.Connect();
  } else {
    other.emplace(uid, CurlStatusCommand("GET", listener.Url()));
  }
  std::optional<tcp::socket> accepted = listener.Accept();
  return accepted && callers.Admit(accepted->local_endpoint(), accepted->remote_endpoint());
}

TEST(LocalCallersTest, ServesRootAndUsersWithASessionOnly) {
  const LocalCallers nobody_absent({.log_tag = "[test]", .sessions = [](uid_t) { return false; }});
  const LocalCallers nobody_present(
      {.log_tag = "[test]", .sessions = [](uid_t uid) { return uid == kNobody; }});
  EXPECT_FALSE(AdmitsClientOf(kNobody, nobody_absent));
  EXPECT_TRUE(AdmitsClientOf(kNobody, nobody_present));
  EXPECT_TRUE(AdmitsClientOf(::geteuid(), nobody_absent));
}

TEST(LocalCallersTest, CallersOnTheNetworkAreServedInRouterModeOnly) {
  const tcp::endpoint ours(asio::ip::make_address("198.51.100.1"), 1777);
  const tcp::endpoint theirs(asio::ip::make_address("198.51.100.2"), 40000);
  const auto none = [](uid_t) { return false; };
  EXPECT_FALSE(LocalCallers({.log_tag = "[test]", .sessions = none}).Admit(ours, theirs));
  EXPECT_TRUE(LocalCallers({.log_tag = "[test]", .sessions = none, .serve_other_machines = true})
                  .Admit(ours, theirs));
}

// The machine's own lookup never counts nobody among the people at the machine.
TEST(LocalCallersTest, NobodyHasNoSessionHere) {
  EXPECT_FALSE(LoginSessions()(kNobody));
}

}  // namespace
}  // namespace zelto::platform
