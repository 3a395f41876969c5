// Needs root: clients run as other users through setpriv.
#include "client/service/core/platform/local_callers.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "client/service/core/platform/linux/login_sessions.h"
#include "client/service/core/platform/linux/socket_owner.h"
#include "client/service/log/testing/log_capture.h"
#include "tests/support/netns_fixture.h"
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

// A client that connects to host:port and sends a request, then, by its last word: "bind=DEVICE" (its socket
// bound to that device first) or "wait" waits until the server closes; "reset" resets the connection at once.
constexpr const char* kClientScript = R"(
import socket, struct, sys
host, port, how = sys.argv[1], int(sys.argv[2]), sys.argv[3]
conn = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
conn.settimeout(10)
if how.startswith("bind="):
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, how[5:].encode())
conn.connect((host, port))
conn.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
if how == "reset":
    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    conn.close()
else:
    try:
        conn.recv(1)
    except ConnectionResetError:
        pass  # the test closed its end without reading the request
)";

std::vector<std::string> ClientCommand(const tcp::endpoint& server, const std::string& how) {
  return {"/usr/bin/python3",
          "-c",
          kClientScript,
          server.address().to_string(),
          std::to_string(server.port()),
          how};
}

struct Accepted {
  tcp::socket socket;
  tcp::endpoint local;
  tcp::endpoint peer;
};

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
  // The peer's address comes from the accept itself: a reset connection has none to ask for later.
  std::optional<Accepted> Accept() {
    pollfd ready{.fd = acceptor_.native_handle(), .events = POLLIN, .revents = 0};
    if (::poll(&ready, 1, 5000) != 1) return std::nullopt;
    tcp::endpoint peer;
    tcp::socket socket = acceptor_.accept(peer);
    const tcp::endpoint local = socket.local_endpoint();
    return Accepted{std::move(socket), local, peer};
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

SocketOwner OwnerOf(const Accepted& accepted) {
  return PeerSocketOwner(accepted.local, accepted.peer);
}

class SocketOwnerTest : public ::testing::TestWithParam<const char*> {
 protected:
  Listener listener_{asio::ip::make_address(GetParam())};
};

TEST_P(SocketOwnerTest, NamesTheUserOfAClientProcess) {
  ProcessAsUser client(kNobody, CurlStatusCommand("GET", listener_.Url()));
  std::optional<Accepted> accepted = listener_.Accept();
  ASSERT_TRUE(accepted);
  const SocketOwner owner = OwnerOf(*accepted);
  EXPECT_EQ(owner.kind, SocketOwner::Kind::kLocalUser);
  EXPECT_EQ(owner.uid, kNobody);
  accepted->socket.close();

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
  std::optional<Accepted> accepted = listener_.Accept();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(OwnerOf(*accepted).kind, SocketOwner::Kind::kUnknown);
}

// Binding a socket to a device needs no privilege; the kernel's single lookup does not find such a socket.
TEST_P(SocketOwnerTest, NamesTheUserOfASocketBoundToADevice) {
  ProcessAsUser client(kNobody, ClientCommand(listener_.Endpoint(), "bind=lo"));
  std::optional<Accepted> accepted = listener_.Accept();
  ASSERT_TRUE(accepted);
  const SocketOwner owner = OwnerOf(*accepted);
  EXPECT_EQ(owner.kind, SocketOwner::Kind::kLocalUser);
  EXPECT_EQ(owner.uid, kNobody);
}

// A client that reset the connection right after sending leaves no socket to ask about, from an address of
// this machine: that is no other machine.
TEST_P(SocketOwnerTest, AClientThatResetIsNotTakenForAnotherMachine) {
  ProcessAsUser(kNobody, ClientCommand(listener_.Endpoint(), "reset")).Finish();
  std::optional<Accepted> accepted = listener_.Accept();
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
  // So it does for another machine's caller whose port a listener of ours on every address has.
  const Listener wildcard(asio::ip::make_address(v4 ? "0.0.0.0" : "::"));
  const tcp::endpoint from_our_port(remote.address(), wildcard.Endpoint().port());
  EXPECT_EQ(PeerSocketOwner(listening, from_our_port).kind, SocketOwner::Kind::kNotLocal);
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

// Only a person's session admits: one at a seat or logged in remotely, not a cron job's or a user manager's.
TEST(PersonSessionTest, OnlySessionsOfClassUserCount) {
  using linux_backend::HasPersonSession;
  using linux_backend::LogindQueries;
  const struct {
    const char* name;
    std::map<std::string, std::optional<std::string>> sessions;  // id: class (nothing: it has ended)
    bool person;
  } cases[] = {
      {"user at a seat", {{"2", "user"}}, true},
      {"user logged in remotely", {{"c7", "user"}}, true},
      {"background", {{"c1", "background"}}, false},
      {"manager", {{"3", "manager"}}, false},
      {"greeter", {{"c2", "greeter"}}, false},
      {"none", {}, false},
      {"ended", {{"5", std::nullopt}}, false},
      {"background and user", {{"c1", "background"}, {"c7", "user"}}, true},
  };
  for (const auto& c : cases) {
    const LogindQueries logind{
        .sessions_of =
            [&](uid_t uid) {
              std::vector<std::string> ids;
              if (uid == kNobody) {
                for (const auto& [id, session_class] : c.sessions) ids.push_back(id);
              }
              return ids;
            },
        .class_of = [&](const std::string& id) { return c.sessions.at(id); },
    };
    EXPECT_EQ(HasPersonSession(kNobody, logind), c.person) << c.name;
    EXPECT_FALSE(HasPersonSession(kNobody + 1, logind)) << c.name;
  }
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
  std::optional<Accepted> accepted = listener.Accept();
  return accepted && callers.Admit(accepted->local, accepted->peer);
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

// Router mode on a machine with a link to another (a namespace over a veth pair): callers on the network are
// served whatever their user, local processes only by their user, however they connect.
class RouterModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    zelto::testing::Ip({"link", "add", "rt0", "netns", machine_.name(), "type", "veth", "peer", "rt1",
                        "netns", other_.name()});
    for (const auto* ns : {&machine_, &other_}) {
      const std::string& name = ns->name();
      const bool ours = ns == &machine_;
      zelto::testing::Ip({"-n", name, "link", "set", "lo", "up"});
      zelto::testing::Ip({"-n", name, "address", "add", ours ? "198.51.100.1/24" : "198.51.100.2/24", "dev",
                          ours ? "rt0" : "rt1"});
      zelto::testing::Ip({"-n", name, "link", "set", ours ? "rt0" : "rt1", "up"});
    }
  }

  // What `judge` makes of the connection of the client run as `uid` (in the machine's namespace, or the
  // other's) to `address` on the router's listener, judged in the machine's namespace; nothing when no
  // connection came.
  template <class Judge>
  auto Judged(bool from_other, const char* address, uid_t uid, const std::string& how, Judge judge)
      -> std::optional<decltype(judge(std::declval<const Accepted&>()))> {
    zelto::testing::ScopedNetnsEntry inside(machine_);
    Listener listener(asio::ip::make_address(address).is_v4()
                          ? asio::ip::address{asio::ip::address_v4::any()}
                          : asio::ip::address{asio::ip::address_v6::any()});
    const tcp::endpoint server(asio::ip::make_address(address), listener.Endpoint().port());
    const auto start = [&] { return std::make_unique<ProcessAsUser>(uid, ClientCommand(server, how)); };
    std::unique_ptr<ProcessAsUser> client = from_other ? zelto::testing::RunInNetns(other_, start) : start();
    if (how == "reset") client->Finish();  // its socket is gone before the accept
    std::optional<Accepted> accepted = listener.Accept();
    if (!accepted) return std::nullopt;
    return judge(*accepted);
  }

  // Whether the router's check admits the client; nothing when no connection came.
  std::optional<bool> Admits(bool from_other, const char* address, uid_t uid, const std::string& how) {
    return Judged(from_other, address, uid, how,
                  [this](const Accepted& accepted) { return router_.Admit(accepted.local, accepted.peer); });
  }

  zelto::testing::ScopedNetns machine_{"zlc"};
  zelto::testing::ScopedNetns other_{"zlc"};
  const LocalCallers router_{
      {.log_tag = "[test]", .sessions = [](uid_t) { return false; }, .serve_other_machines = true}};
};

TEST_F(RouterModeTest, LocalProcessesNeverPassAsAnotherMachine) {
  const struct {
    const char* name;
    bool from_other;
    const char* address;
    std::string how;
    bool admitted;
  } cases[] = {
      {"bound to lo", false, "127.0.0.1", "bind=lo", false},
      {"bound to the link, to our network address", false, "198.51.100.1", "bind=rt0", false},
      {"reset after sending", false, "127.0.0.1", "reset", false},
      {"reset after sending, from our network address", false, "198.51.100.1", "reset", false},
      {"another machine", true, "198.51.100.1", "wait", true},
      {"another machine that reset", true, "198.51.100.1", "reset", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Admits(c.from_other, c.address, kNobody, c.how), std::optional(c.admitted)) << c.name;
  }
}

// A socket bound to the device that holds an address of ours reaches us through it; its user is named
// whichever of the machine's devices that is.
TEST_F(RouterModeTest, TheUserOfASocketBoundToTheDeviceOfTheAddressIsNamed) {
  for (const char* device : {"br0", "br1", "br2"}) {
    zelto::testing::Ip({"-n", machine_.name(), "link", "add", device, "up", "type", "bridge"});
  }
  zelto::testing::Ip({"-n", machine_.name(), "address", "add", "2001:db8::1/64", "dev", "rt0", "nodad"});
  zelto::testing::Ip({"-n", machine_.name(), "address", "add", "203.0.113.1/24", "dev", "br1"});
  zelto::testing::Ip({"-n", machine_.name(), "address", "add", "2001:db8:1::1/64", "dev", "br1", "nodad"});
  const struct {
    const char* address;
    const char* how;
  } cases[] = {
      {"198.51.100.1", "bind=rt0"},
      {"2001:db8::1", "bind=rt0"},
      {"203.0.113.1", "bind=br1"},
      {"2001:db8:1::1", "bind=br1"},
  };
  for (const auto& c : cases) {
    const std::optional<SocketOwner> owner = Judged(false, c.address, kNobody, c.how, OwnerOf);
    ASSERT_TRUE(owner) << c.address << " " << c.how;
    EXPECT_EQ(owner->kind, SocketOwner::Kind::kLocalUser) << c.address << " " << c.how;
    EXPECT_EQ(owner->uid, kNobody) << c.address << " " << c.how;
  }
}

// Refusals anyone can cause at will take a bounded share of the log, and their count stays in it.
TEST(LocalCallersTest, RefusalsAreLoggedWithinABudgetAndCounted) {
  log::testing::LogCapture capture;
  auto now = std::chrono::steady_clock::time_point{};
  constexpr int kRefusals = 10000;
  {
    const LocalCallers callers({.log_tag = "[test]",
                                .sessions = [](uid_t) { return false; },
                                .refusal_lines = {.lines = 10, .clock = [&now] { return now; }}});
    const LocalCallers::Check check = callers.AsCheck();
    const tcp::endpoint ours(asio::ip::make_address("192.0.2.1"), 1777);
    for (int i = 0; i < kRefusals; ++i) {
      if (i == kRefusals / 2) now += std::chrono::minutes(1);  // the flood spans two minutes
      ASSERT_FALSE(check(ours, tcp::endpoint(asio::ip::make_address("192.0.2.2"), 40000)));
    }
  }  // the count of the last minute is written when the check ends
  const auto lines = capture.MessagesStartingWith("[test] Refused a caller");
  const auto summaries = capture.MessagesStartingWith("[test] ");
  EXPECT_EQ(lines.size(), 20u);
  ASSERT_EQ(summaries.size(), 22u);
  int counted = static_cast<int>(lines.size());
  for (const std::string& line : summaries) {
    if (line.starts_with("[test] Refused a caller")) continue;
    EXPECT_EQ(line, "[test] 4990 more callers refused in one minute, not logged one by one");
    counted += 4990;
  }
  EXPECT_EQ(counted, kRefusals);
}

// The machine's own lookup never counts nobody among the people at the machine.
TEST(LocalCallersTest, NobodyHasNoSessionHere) {
  EXPECT_FALSE(LoginSessions()(kNobody));
}

}  // namespace
}  // namespace zelto::platform
