#include "desktop/shell/bridge/http_plugin.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "desktop/shell/host/main_thread.h"

namespace zelto::desktop {
namespace {

struct RecordingReply : CallReply {
  void resolve_json_text(const std::string& text) override { answer = nlohmann::json::parse(text); }
  void reject(const std::string& message) override { error = message; }
  bool answered() const { return answer || error; }

  std::optional<nlohmann::json> answer;
  std::optional<std::string> error;
};

std::size_t ThreadCount() {
  auto tasks = std::filesystem::directory_iterator("/proc/self/task");
  return static_cast<std::size_t>(std::distance(tasks, std::filesystem::directory_iterator()));
}

// A loopback listener that never accepts: connections wait in its backlog until it is closed (which resets
// them), so every transfer holds its worker until then.
class SilentListener {
 public:
  SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(fd_, 128), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/held";
  }
  ~SilentListener() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

std::shared_ptr<RecordingReply> Fetch(HttpPlugin& http, const std::string& url) {
  auto reply = std::make_shared<RecordingReply>();
  http.fetch({{"clientConfig", {{"method", "GET"}, {"url", url}, {"headers", nullptr}, {"data", nullptr}}}},
             reply);
  return reply;
}

TEST(HttpPluginTest, FloodIsRefusedPastTheLimitAndSharesFewThreads) {
  SilentListener service;
  Workers workers;
  HttpPlugin http(workers);
  const std::size_t threads_before = ThreadCount();

  std::vector<std::uint32_t> rids;
  std::size_t refused = 0;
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
  const std::size_t threads_sending = ThreadCount();
  EXPECT_GT(threads_sending, threads_before);
  EXPECT_LE(threads_sending, threads_before + Workers::kMaxThreads);

  // Every request sent gets its answer through the main context once the service goes away.
  service.Close();
  auto unanswered = [&] {
    return std::count_if(sends.begin(), sends.end(), [](const auto& reply) { return !reply->answered(); });
  };
  while (unanswered() > 0) g_main_context_iteration(nullptr, TRUE);
  for (const auto& reply : sends) EXPECT_TRUE(reply->error) << reply->answer->dump();
  EXPECT_LE(ThreadCount(), threads_before + Workers::kMaxThreads);

  // The answered requests left the map: the page may make as many again.
  EXPECT_TRUE(Fetch(http, service.url())->answer);
}

TEST(WorkersTest, RefusesJobsPastItsQueue) {
  Workers workers(1, 2);
  std::promise<void> started, release, done;
  ASSERT_TRUE(workers.post("held", [&] {
    started.set_value();
    release.get_future().wait();
  }));
  started.get_future().wait();
  std::vector<std::string> ran;  // written by the one worker only
  EXPECT_TRUE(workers.post("first", [&] { ran.push_back("first"); }));
  EXPECT_TRUE(workers.post("second", [&] {
    ran.push_back("second");
    done.set_value();
  }));
  EXPECT_FALSE(workers.post("third", [&] { ran.push_back("third"); }));
  release.set_value();
  done.get_future().wait();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace zelto::desktop
