/*
 * Exercises the HTTP plug-in and its transport against real loopback sockets. A flood of page
 * requests is capped, and its answers arrive through the GLib main context. perform_http_request
 * is checked to send bytes only to a listener owned by the service's uid, and to log its refusals
 * once per outage. The worker pool is checked to refuse jobs past its queue. Listeners and their
 * connections are made on short-lived threads whose file-system uid is switched with setfsuid, so
 * a socket's recorded owner can differ from the test process's without changing the process's own
 * credentials.
 */
#include "desktop/shell/bridge/http_plugin.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/shell/host/log.h"
#include "desktop/shell/host/main_thread.h"

namespace zelto::desktop {
namespace {

// Keeps whichever of an answer or a refusal the plug-in gave, so a test can tell which came;
// answers are parsed back from JSON text so they compare as values.
struct RecordingReply : CallReply {
  void resolve_json_text(const std::string& text) override { answer = nlohmann::json::parse(text); }
  void reject(const std::string& message) override { error = message; }
  bool answered() const { return answer || error; }

  std::optional<nlohmann::json> answer;
  std::optional<std::string> error;
};

// Counts the entries of /proc/self/task, one per thread of this process, to measure how many
// threads the workers add.
std::size_t ThreadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// Runs `work` on a thread of its own whose file-system uid is `uid`: the kernel records that uid as the owner
// of every socket the thread makes (listening or accepted).
template <typename Work>
auto AsUser(uid_t uid, Work work) {
  // Value-initialised here and written on the other thread; reading it after join is ordered by
  // the join, which is also why capturing by reference is sound.
  decltype(work()) result{};
  std::thread([&] {
    setfsuid(uid);
    result = work();
  }).join();
  return result;
}

// A loopback listener owned by `owner`, bound to `device` when one is named. Connections wait in its backlog
// until one is accepted (by `owner` too) when asked: all the bytes that connection brought come back, and a
// request is answered with a plain 200. Closing it resets the connections still waiting.
class OwnedListener {
 public:
  explicit OwnedListener(uid_t owner, std::string_view device = {}) : owner_(owner) {
    // Only the socket call runs as owner, which is enough for the kernel to record owner as the
    // socket's owner; bind and listen then run on the calling thread.
    fd_ = AsUser(owner, [] { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
    if (!device.empty()) {
      EXPECT_EQ(setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, device.data(), device.size()), 0);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    // A backlog of 128 holds well over the 32 connections the flood test leaves waiting
    // unaccepted.
    EXPECT_EQ(listen(fd_, 128), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/core";
  }
  ~OwnedListener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& url() const { return url_; }

  std::string AcceptOne() {
    return AsUser(owner_, [this] {
      std::string received;
      pollfd waiting{.fd = fd_, .events = POLLIN, .revents = 0};
      // Gives up after kWaitMs without a pending connection, returning a marker text that differs
      // from the empty text expected when nothing arrived.
      if (poll(&waiting, 1, kWaitMs) != 1) return std::string("<no connection>");
      const int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      bool answered = false;
      // Reads until the peer closes, a read fails or kWaitMs pass in silence, so every byte the
      // client sent is collected, including any sent after the header.
      for (char chunk[4096];;) {
        pollfd peer{.fd = connection, .events = POLLIN, .revents = 0};
        if (poll(&peer, 1, kWaitMs) != 1) break;
        const ssize_t got = recv(connection, chunk, sizeof chunk, 0);
        if (got <= 0) break;
        received.append(chunk, static_cast<std::size_t>(got));
        // Answers once, as soon as the header's blank line has arrived; shutting the write side
        // ends the reply while the loop keeps reading.
        if (!answered && received.find("\r\n\r\n") != std::string::npos) {
          answered = true;
          constexpr std::string_view kAnswer =
              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
          EXPECT_EQ(send(connection, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL),
                    static_cast<ssize_t>(kAnswer.size()));
          shutdown(connection, SHUT_WR);
        }
      }
      close(connection);
      return received;
    });
  }

 private:
  static constexpr int kWaitMs = 10000;
  uid_t owner_;
  int fd_ = -1;
  std::string url_;
};

// A GET with no headers and no body; fetch answers at once with a rid or a refusal, so the
// returned reply is already answered.
std::shared_ptr<RecordingReply> Fetch(HttpPlugin& http, const std::string& url) {
  auto reply = std::make_shared<RecordingReply>();
  http.fetch({{"clientConfig", {{"method", "GET"}, {"url", url}, {"headers", nullptr}, {"data", nullptr}}}},
             reply);
  return reply;
}

TEST(HttpPluginTest, FloodIsRefusedPastTheLimitAndSharesFewThreads) {
  // Never accepting: every transfer holds its worker until the listener is closed.
  OwnedListener service(geteuid());
  Workers workers;
  ServiceListenerCheck listener(geteuid());
  HttpPlugin http(workers, listener);
  const std::size_t threads_before = ThreadCount();

  std::vector<std::uint32_t> rids;
  std::size_t refused = 0;
  // Ten more than the limit: the first kMaxOpenRequests get rids and the other ten are refused,
  // since none is answered or cancelled in between.
  for (std::size_t i = 0; i < HttpPlugin::kMaxOpenRequests + 10; ++i) {
    auto reply = Fetch(http, service.url());
    ASSERT_TRUE(reply->answered());
    if (reply->answer) {
      rids.push_back(reply->answer->get<std::uint32_t>());
    } else {
      EXPECT_EQ(*reply->error, "too many requests open (at most 32)");
      ++refused;
    }
  }
  EXPECT_EQ(rids.size(), HttpPlugin::kMaxOpenRequests);
  EXPECT_EQ(refused, 10u);

  std::vector<std::shared_ptr<RecordingReply>> sends;
  for (std::uint32_t rid : rids) {
    sends.push_back(std::make_shared<RecordingReply>());
    http.fetch_send({{"rid", rid}}, sends.back());
  }
  // With 32 transfers started, the thread count must rise, but by no more than
  // Workers::kMaxThreads.
  const std::size_t threads_sending = ThreadCount();
  EXPECT_GT(threads_sending, threads_before);
  EXPECT_LE(threads_sending, threads_before + Workers::kMaxThreads);

  // Every request sent gets its answer through the main context once the service goes away.
  service.Close();
  // Counts the replies still unanswered; the loop blocks in the default main context, dispatching
  // sources until the count reaches zero.
  auto unanswered = [&] {
    return std::count_if(sends.begin(), sends.end(), [](const auto& reply) { return !reply->answered(); });
  };
  while (unanswered() > 0) g_main_context_iteration(nullptr, TRUE);
  // With the listener closed before any connection was accepted, each send must end in an error,
  // never a response.
  for (const auto& reply : sends) EXPECT_TRUE(reply->error) << reply->answer->dump();
  EXPECT_LE(ThreadCount(), threads_before + Workers::kMaxThreads);

  // The answered requests left the map: the page may make as many again.
  EXPECT_TRUE(Fetch(http, service.url())->answer);
}

// Each case makes one real POST and then collects what the listener received. Only a listener
// owned by kService may get any byte. That holds whether the other account's listener accepts
// during the transfer or leaves the connection waiting, and whether or not it is bound to lo.
TEST(HttpPluginTest, SendsOnlyToAListenerOfTheServiceAccount) {
  struct Case {
    const char* name;
    uid_t listener_owner;
    bool accepted_during_transfer;  // else the connection waits in the backlog until the transfer is over
    std::string_view device;        // the listener is bound to it
  };
  constexpr uid_t kService = 0;
  constexpr uid_t kNobody = 65534;
  const Case cases[] = {
      {"the service's listener", kService, true, {}},
      {"another account's listener that accepts", kNobody, true, {}},
      {"another account's listener that never accepts", kNobody, false, {}},
      {"another account's listener bound to lo that accepts", kNobody, true, "lo"},
      {"another account's listener bound to lo that never accepts", kNobody, false, "lo"},
  };
  ServiceListenerCheck listener(kService);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwnedListener holder(c.listener_owner, c.device);
    std::future<std::string> accepted;
    if (c.accepted_during_transfer)
      accepted = std::async(std::launch::async, [&] { return holder.AcceptOne(); });
    std::atomic<bool> cancelled{false};
    HttpRequest request{
        "POST", holder.url(), {{"Content-Type", "application/json"}}, R"({"action":"status"})"};
    auto result = perform_http_request(request, cancelled, listener);
    // Without an accepting thread, the connection, if one was made, is accepted only now, after
    // the transfer, to read whatever it brought.
    const std::string received = c.accepted_during_transfer ? accepted.get() : holder.AcceptOne();
    if (c.listener_owner == kService) {
      ASSERT_TRUE(std::holds_alternative<HttpResponse>(result)) << std::get<std::string>(result);
      EXPECT_EQ(std::get<HttpResponse>(result).body, "ok");
      EXPECT_TRUE(received.starts_with("POST /core HTTP/1.1\r\n")) << received;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(result));
      EXPECT_EQ(std::get<std::string>(result),
                "error sending request for url (" + holder.url() + "): the listener on " +
                    holder.url().substr(7, holder.url().size() - 7 - 5) +
                    " belongs to uid 65534, not to the service's account (uid 0)");
      EXPECT_EQ(received, "") << "bytes reached another account's listener";
    }
  }
}

// Across consecutive calls refused because another account holds the listener, only the first
// refusal is expected in the log until a call reaches the service. Of the six calls, only the
// first and the fifth should log, both from uid 65534 listeners. The 65533 call falls in the same
// outage as the first.
TEST(HttpPluginTest, LogsAHolderOnceUntilTheServiceIsReached) {
  const auto log = std::filesystem::path(::testing::TempDir()) / "holder-warnings.log";
  std::filesystem::remove(log);
  // Sends the process log to a fresh file while the calls run; the logger is opened again without
  // that file before its lines are read back.
  ASSERT_EQ(process_logger().open({LogLevel::Debug, false, {log}, 50'000'000}), "");
  constexpr uid_t kService = 0;
  ServiceListenerCheck listener(kService);
  // Each listener's refusal reads differently (its port, its owner); only reaching the service ends an
  // outage.
  const std::pair<uid_t, std::string_view> calls[] = {
      {65534, {}}, {65534, "lo"}, {65533, {}}, {kService, {}}, {65534, "lo"}, {65534, {}},
  };
  for (const auto& [owner, device] : calls) {
    OwnedListener holder(owner, device);
    // Every listener accepts, so the calls differ only in the listener's owner and device.
    auto accepted = std::async(std::launch::async, [&] { return holder.AcceptOne(); });
    std::atomic<bool> cancelled{false};
    (void)perform_http_request({"POST", holder.url(), {}, "{}"}, cancelled, listener);
    accepted.get();
  }
  ASSERT_EQ(process_logger().open({LogLevel::Debug, false, {}, 50'000'000}), "");
  std::ifstream lines(log);
  std::vector<std::string> warnings;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Nothing sent to the service:") != std::string::npos) warnings.push_back(line);
  }
  ASSERT_EQ(warnings.size(), 2u) << ::testing::PrintToString(warnings);
  for (const std::string& warning : warnings)
    EXPECT_NE(warning.find("belongs to uid 65534"), std::string::npos);
}

// While the held job occupies the one worker, two more posts are queued and a third is refused;
// once released, the queued jobs run in posting order.
TEST(WorkersTest, RefusesJobsPastItsQueue) {
  Workers workers(1, 2);
  std::promise<void> started, release, done;
  ASSERT_TRUE(workers.post("held", [&] {
    started.set_value();
    // Blocks the only worker until release is set, so the next posts can only wait in the queue.
    release.get_future().wait();
  }));
  // Waiting for started makes sure the held job has left the queue before the others are posted.
  started.get_future().wait();
  std::vector<std::string> ran;  // written by the one worker only
  EXPECT_TRUE(workers.post("first", [&] { ran.push_back("first"); }));
  EXPECT_TRUE(workers.post("second", [&] {
    ran.push_back("second");
    done.set_value();
  }));
  EXPECT_FALSE(workers.post("third", [&] { ran.push_back("third"); }));
  release.set_value();
  // done is set by the last queued job, so ran is complete when it is compared.
  done.get_future().wait();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace zelto::desktop
