/*
 * Tests for HttpClient and Fetch, run against a scripted peer (http_client_peer.py under
 * ScriptServer) over plain TCP and TLS, covering body decoding, redirects, body caps, limits,
 * progress and stop, the service-wide stop, kept connections, resending after a dropped kept
 * connection, pinned addresses, socket set-up, TLS verification, refused input and TLS context
 * sharing. TLS peers get a certificate and key named through TlsPeer, from a set that Certs()
 * makes once per process in a temporary folder. Every test that needs a peer starts its own, so no
 * test relies on a connection or peer left by another.
 */
#include "client/service/common/http/http_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "client/service/common/http/http_connection.h"
#include "client/service/common/owned.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

namespace zelto::common::http {
namespace {

using namespace std::chrono_literals;
using zelto::testing::ScriptServer;

// The test PKI: ca.pem, server.pem (localhost, 127.0.0.1), wrongname.pem (other.test), foreign-ca.pem.
const std::filesystem::path& Certs() {
  // Both statics are set up on the first call only, so the script runs once and its folder lives
  // until the process exits; the EXPECT_TRUE after them repeats the result of that one run for
  // every later caller.
  static zelto::testing::ScopedTempDir dir;
  static const bool made =
      std::system(("/bin/bash " ZELTO_MAKE_CERTS " " + dir.path().string() + " >/dev/null").c_str()) == 0;
  EXPECT_TRUE(made);
  return dir.path();
}

std::string Port(const ScriptServer& server) {
  return server.BaseUrl().substr(server.BaseUrl().rfind(':') + 1);
}

// The name picks a pair from Certs(): "server" hands the peer server.pem and server.key.
ScriptServer TlsPeer(const std::string& name) {
  return ScriptServer("http_client_peer.py",
                      {(Certs() / (name + ".pem")).string(), (Certs() / (name + ".key")).string()});
}

// Trusts only the test authority, named as a file rather than as PEM text.
Trust TestCa() {
  return Trust{.ca_file = (Certs() / "ca.pem").string()};
}

// accept_encoding makes the client undo gzip, zlib deflate and raw deflate, so each body compares
// with the plain text. /redirect/3 reaches "arrived" only because max_redirects is 3, and /big/0
// checks that an empty body still gives 200. The packed text is 11 bytes times 1000, 11000 in all.
TEST(HttpClient, BodiesArriveWhole) {
  ScriptServer peer("http_client_peer.py", {});
  const std::string packed = [] {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "compressed ";
    return text;
  }();
  const struct {
    std::string path;
    std::string body;
  } cases[] = {
      {"/chunked", "one-two-three"}, {"/gzip", packed},          {"/deflate", packed},
      {"/rawdeflate", packed},       {"/redirect/3", "arrived"}, {"/big/0", ""},
  };
  for (const auto& c : cases) {
    auto answer =
        Fetch({.url = peer.BaseUrl() + c.path}, {.max_redirects = 3, .accept_encoding = "gzip, deflate"});
    ASSERT_TRUE(answer.ok()) << c.path << ": " << answer.error().Message();
    EXPECT_EQ(answer->status, 200) << c.path;
    EXPECT_EQ(answer->body, c.body) << c.path;
  }
}

// With the default max_redirects of 0 the 302 itself is the answer, Location included. /redirect/4
// needs one hop more than the 3 allowed and fails. A redirect to ftp fails on its scheme.
TEST(HttpClient, RedirectsAreBounded) {
  ScriptServer peer("http_client_peer.py", {});
  auto unfollowed = Fetch({.url = peer.BaseUrl() + "/redirect/1"});
  ASSERT_TRUE(unfollowed.ok());
  EXPECT_EQ(unfollowed->status, 302);
  EXPECT_EQ(unfollowed->HeaderValue("location"), "/redirect/0");

  auto too_many = Fetch({.url = peer.BaseUrl() + "/redirect/4"}, {.max_redirects = 3});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error().Message(), "stopped after 3 redirects");

  auto other_scheme = Fetch({.url = peer.BaseUrl() + "/to?ftp://127.0.0.1/x"}, {.max_redirects = 3});
  ASSERT_FALSE(other_scheme.ok());
  EXPECT_EQ(other_scheme.error().Message(), "unsupported protocol scheme \"ftp\"");
}

// The peer's /to? answers with a redirect to the URL after the '?', here from the TLS peer to the
// plain one. The refusal is matched by prefix because more text follows it, and the followed
// request reports the plain URL where it ended.
TEST(HttpClient, HttpsToHttpRedirectRefusedWhenAsked) {
  ScriptServer plain("http_client_peer.py", {});
  ScriptServer secure = TlsPeer("server");
  const std::string url = "https://127.0.0.1:" + Port(secure) + "/to?" + plain.BaseUrl() + "/echo";
  auto refused = Fetch({.url = url}, {.trust = TestCa(), .max_redirects = 3, .allow_https_to_http = false});
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("redirect from https to http refused"))
      << refused.error().Message();
  auto followed = Fetch({.url = url}, {.trust = TestCa(), .max_redirects = 3});
  ASSERT_TRUE(followed.ok()) << followed.error().Message();
  EXPECT_EQ(followed->url, plain.BaseUrl() + "/echo");
}

// The cap is inclusive: a 100000-byte body fits a max_body of 100000 and fails at 99999. The error
// still carries status 200 because the head had arrived before the cap was passed.
TEST(HttpClient, BodyCapEndsTheRequest) {
  ScriptServer peer("http_client_peer.py", {});
  auto fits = Fetch({.url = peer.BaseUrl() + "/big/100000", .max_body = 100000});
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->body.size(), 100000u);
  auto too_long = Fetch({.url = peer.BaseUrl() + "/big/100000", .max_body = 99999});
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().Message(), "answer longer than 99999 bytes");
  EXPECT_EQ(too_long.error().HttpStatus(), 200);
}

// /silent never answers, so its timeout has no status, while /trickle's head arrives and its
// status is kept. The elapsed time must reach the 300 ms limit and stay under 3 s, which bounds
// how far the client overshoots it.
TEST(HttpClient, TotalLimitEndsASilentExchange) {
  ScriptServer peer("http_client_peer.py", {});
  for (const std::string path : {"/silent", "/trickle"}) {
    const auto start = std::chrono::steady_clock::now();
    auto late = Fetch({.url = peer.BaseUrl() + path}, {.limits = {.total = 300ms, .connect = 300ms}});
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(late.ok()) << path;
    EXPECT_TRUE(late.error().IsTimeout()) << path << ": " << late.error().Message();
    EXPECT_NE(late.error().Message().find("timed out"), std::string::npos);
    EXPECT_EQ(late.error().HttpStatus().has_value(), path == "/trickle");
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 3s) << path;
  }
}

// The callback returns false once 10 bytes have been received. seen == 10 shows the request ended
// at that report, and the result is an answer with stopped set, not an error.
TEST(HttpClient, ProgressAndStopEndTheRequestEarly) {
  ScriptServer peer("http_client_peer.py", {});
  std::uint64_t seen = 0;
  auto watched = Fetch({.url = peer.BaseUrl() + "/trickle",
                        .progress =
                            [&](std::uint64_t received, std::uint64_t) {
                              seen = received;
                              return received < 10;
                            }},
                       {.limits = {.total = 5s}});
  ASSERT_TRUE(watched.ok()) << watched.error().Message();
  EXPECT_TRUE(watched->stopped);
  EXPECT_EQ(seen, 10u);

  // A token already stopped before the call still gives an answer marked stopped, not a failure,
  // even on a peer that never answers.
  std::stop_source stop;
  stop.request_stop();
  auto stopped =
      Fetch({.url = peer.BaseUrl() + "/silent", .stop = stop.get_token()}, {.limits = {.total = 5s}});
  ASSERT_TRUE(stopped.ok());
  EXPECT_TRUE(stopped->stopped);
}

// The service's stop ends a request that waits on a silent peer, whoever made it, and every request made
// after it, each with the same failure.
TEST(HttpClient, ServiceStopEndsRequestsInFlightAndLater) {
  // The Installation lives in an optional so it can be removed before the last request. Without
  // it, that request would fail like the others, since End() holds for good.
  ScriptServer peer("http_client_peer.py", {});
  OutboundRequests service;
  std::optional<Installation<OutboundRequests>> installed;
  installed.emplace(service);
  const std::string silent = peer.BaseUrl() + "/silent";
  // Progress is reported while the answer is awaited: the stop comes once the request is under way.
  auto in_flight = Fetch({.url = silent,
                          .progress =
                              [&](std::uint64_t, std::uint64_t) {
                                service.End();
                                return true;
                              }},
                         {.limits = {.total = 60s, .connect = 60s}});
  auto later = Fetch({.url = silent}, {.limits = {.total = 60s, .connect = 60s}});
  installed.reset();
  for (const auto* answer : {&in_flight, &later}) {
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error().Message(), "request ended: the service is stopping");
    EXPECT_FALSE(answer->error().IsTimeout());
  }
  auto unaffected = Fetch({.url = peer.BaseUrl() + "/echo"});
  ASSERT_TRUE(unaffected.ok()) << unaffected.error().Message();
}

// X-Connection names the peer's connection. The first two requests share one, and the POST body
// arrives intact. The /close answer still comes on that connection, but the peer then closes it,
// so the fourth request gets a new connection and is not marked reused.
TEST(HttpClient, KeptConnectionsAreReusedUntilClosed) {
  ScriptServer peer("http_client_peer.py", {});
  HttpClient client({.idle_connections = 2});
  auto first = client.Do({.url = peer.BaseUrl() + "/echo"});
  auto second = client.Do({.method = "POST", .url = peer.BaseUrl() + "/echo", .body = "payload"});
  auto closing = client.Do({.url = peer.BaseUrl() + "/close"});
  auto after_close = client.Do({.url = peer.BaseUrl() + "/echo"});
  for (const auto* answer : {&first, &second, &closing, &after_close}) ASSERT_TRUE(answer->ok());
  EXPECT_FALSE(first->reused);
  EXPECT_TRUE(second->reused);
  EXPECT_EQ(first->HeaderValue("X-Connection"), second->HeaderValue("X-Connection"));
  EXPECT_EQ(nlohmann::json::parse(second->body)["body"], "payload");
  EXPECT_EQ(closing->HeaderValue("X-Connection"), first->HeaderValue("X-Connection"));
  EXPECT_FALSE(after_close->reused);
  EXPECT_NE(after_close->HeaderValue("X-Connection"), first->HeaderValue("X-Connection"));
}

// The server reads a request on a kept connection and closes it unanswered: only a request that may reach
// the server twice goes again (on a new connection, which answers "fresh").
TEST(HttpClient, OnlyIdempotentRequestsGoAgainAfterTheServerClosedAKeptConnection) {
  // Each case starts a new client whose one kept connection is opened by /echo, then sends /drop
  // with a body over it. POST and PATCH must fail, not be resent. GET, PUT and DELETE go again on
  // a new connection that answers "fresh" and is not marked reused.
  ScriptServer peer("http_client_peer.py", {});
  const struct {
    std::string_view method;
    bool sent_again;
  } cases[] = {{"POST", false}, {"PATCH", false}, {"GET", true}, {"PUT", true}, {"DELETE", true}};
  for (const auto& c : cases) {
    HttpClient client({.idle_connections = 1});
    ASSERT_TRUE(client.Do({.url = peer.BaseUrl() + "/echo"}).ok());
    auto answer =
        client.Do({.method = std::string(c.method), .url = peer.BaseUrl() + "/drop", .body = "order"});
    if (c.sent_again) {
      ASSERT_TRUE(answer.ok()) << c.method << ": " << answer.error().Message();
      EXPECT_EQ(answer->body, "fresh") << c.method;
      EXPECT_FALSE(answer->reused) << c.method;
    } else {
      EXPECT_FALSE(answer.ok()) << c.method << " was sent again";
    }
  }
}

TEST(HttpClient, PinnedAddressAndSocketSetup) {
  ScriptServer peer("http_client_peer.py", {});
  const auto port = static_cast<std::uint16_t>(std::stoi(Port(peer)));
  const std::string url = "http://pinned.test:" + Port(peer) + "/echo";
  std::vector<std::string> targets;
  ClientOptions options{.socket_setup = [&](int fd, const boost::asio::ip::address& target) -> Status {
    EXPECT_GE(fd, 0);
    targets.push_back(target.to_string());
    return {};
  }};
  auto answer = Fetch(
      {.url = url, .pinned = {{"pinned.test", port, boost::asio::ip::make_address("127.0.0.1")}}}, options);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(nlohmann::json::parse(answer->body)["host"], "pinned.test:" + Port(peer));
  EXPECT_EQ(targets, std::vector<std::string>{"127.0.0.1"});

  // An error from socket_setup fails the request, with the address and port put before the
  // callback's own message.
  options.socket_setup = [](int, const boost::asio::ip::address&) -> Status { return Error("not bound"); };
  auto refused = Fetch({.url = peer.BaseUrl() + "/echo"}, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "prepare socket for 127.0.0.1 port " + Port(peer) + ": not bound");
}

// Only the test CA, whether given as a file or as PEM text, passes the good peer. The system's
// roots, a foreign CA and a certificate for another name all fail. With a pinned address the URL's
// name is still checked: elsewhere.test fails and tunnel.test passes on the same peer and address.
TEST(HttpClient, TlsVerifiesChainAndName) {
  ScriptServer good = TlsPeer("server");
  ScriptServer wrong_name = TlsPeer("wrongname");
  ScriptServer foreign = TlsPeer("foreign");
  const auto port = static_cast<std::uint16_t>(std::stoi(Port(good)));
  const auto loopback = boost::asio::ip::make_address("127.0.0.1");
  const struct {
    std::string url;
    Trust trust;
    std::vector<PinnedAddress> pinned;
    bool ok;
  } cases[] = {
      {"https://127.0.0.1:" + Port(good) + "/echo", TestCa(), {}, true},
      {"https://localhost:" + Port(good) + "/echo",
       Trust{.ca_pem = zelto::testing::ReadFileBytes(Certs() / "ca.pem")},
       {},
       true},
      {"https://127.0.0.1:" + Port(good) + "/echo", Trust{}, {}, false},  // the system's roots
      {"https://127.0.0.1:" + Port(foreign) + "/echo", TestCa(), {}, false},
      {"https://127.0.0.1:" + Port(wrong_name) + "/echo", TestCa(), {}, false},
      {"https://elsewhere.test:" + Port(good) + "/echo",
       TestCa(),
       {{"elsewhere.test", port, loopback}},
       false},
      {"https://tunnel.test:" + Port(good) + "/echo", TestCa(), {{"tunnel.test", port, loopback}}, true},
  };
  for (const auto& c : cases) {
    auto answer = Fetch({.url = c.url, .pinned = c.pinned}, {.trust = c.trust});
    EXPECT_EQ(answer.ok(), c.ok) << c.url << ": " << (answer.ok() ? "" : answer.error().Message());
    // Every refusal here must come from certificate checks, with no HTTP status, since no head
    // arrives.
    if (!answer.ok()) {
      EXPECT_NE(answer.error().Message().find("certificate verify failed"), std::string::npos)
          << answer.error().Message();
      EXPECT_FALSE(answer.error().HttpStatus().has_value());
    }
  }
}

// Nothing listens on port 1, so only a request that gets as far as connecting fails with
// "Connection refused". A CR/LF in the method or a header value, and the file scheme, are refused
// with their own messages instead.
TEST(HttpClient, RefusedInputAndConnections) {
  const struct {
    Request request;
    std::string error;
  } cases[] = {
      {{.url = "http://127.0.0.1:1/x"}, "connect to 127.0.0.1 port 1: Connection refused"},
      {{.method = "GET\r\nX: 1", .url = "http://127.0.0.1:1/x"}, "invalid method \"GET\\r\\nX: 1\""},
      {{.url = "http://127.0.0.1:1/x", .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
       "invalid header field \"X-Bad\""},
      {{.url = "file:///etc/passwd"}, "unsupported protocol scheme \"file\""},
  };
  for (const auto& c : cases) {
    auto answer = Fetch(c.request);
    ASSERT_FALSE(answer.ok()) << c.request.url;
    EXPECT_EQ(answer.error().Message(), c.error);
  }
}

// Connections with the same trust share one context while any of them holds it; the service installs the
// contexts, and without them each connection has a context of its own.
TEST(TlsContexts, OneContextPerTrustWhileInUse) {
  // A ca_path of the test temp folder is a trust that differs from the system's. Equal Trust
  // values get the same context pointer and different ones do not.
  const Trust folder{.ca_path = ::testing::TempDir()};
  TlsContexts contexts;
  auto system = contexts.For({});
  auto system_again = contexts.For({});
  auto other = contexts.For(folder);
  ASSERT_TRUE(system.ok() && system_again.ok() && other.ok());
  EXPECT_EQ(system->get(), system_again->get());
  EXPECT_NE(system->get(), other->get());

  // The weak_ptr expires once the caller's pointer is reset, so TlsContexts itself keeps no owning
  // reference to the context.
  const std::weak_ptr<boost::asio::ssl::context> released = *other;
  other->reset();
  EXPECT_TRUE(released.expired()) << "freed with its last user";

  // Without an installed TlsContexts, SharedTlsContext makes a context of its own. Once one is
  // installed, it returns the context still held through `system`.
  auto unshared = SharedTlsContext({});
  ASSERT_TRUE(unshared.ok());
  EXPECT_NE(unshared->get(), system->get());
  Installation<TlsContexts> installed(contexts);
  auto shared = SharedTlsContext({});
  ASSERT_TRUE(shared.ok());
  EXPECT_EQ(shared->get(), system->get());
}

}  // namespace
}  // namespace zelto::common::http
