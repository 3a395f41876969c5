#include "client/service/core/rule/providers_test_server.h"

#include <curl/curl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/support/test_support.h"

extern char** environ;

namespace zelto::rule::test {
namespace {

size_t Append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string Fetch(const std::string& url, bool post) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 10L);
  if (post) curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK)
    throw std::runtime_error("fixture server unreachable: " + url);
  return body;
}

}  // namespace

RuleListServer::RuleListServer(const std::filesystem::path& folder) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = (zelto::testing::ToolsDir() / "rule_list_server.py").string();
  const std::string root = folder.string();
  char* argv[] = {const_cast<char*>("python3"), const_cast<char*>(script.c_str()),
                  const_cast<char*>(root.c_str()), nullptr};
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    throw std::runtime_error("cannot start the rule list server");
  }
  FILE* reader = fdopen(out[0], "r");
  char line[32] = {};
  const bool got_port = reader != nullptr && std::fgets(line, sizeof line, reader) != nullptr;
  if (reader != nullptr) std::fclose(reader);
  if (!got_port) {
    Stop();
    throw std::runtime_error("the rule list server reported no port");
  }
  base_url_ = "http://127.0.0.1:" + std::to_string(std::stoi(line));
}

RuleListServer::~RuleListServer() {
  Stop();
}

void RuleListServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RuleListServer::SetMode(std::string_view file, std::string_view mode) {
  Post("/control/mode?file=" + std::string(file) + "&mode=" + std::string(mode));
}

std::map<std::string, int> RuleListServer::Hits() {
  return nlohmann::json::parse(Fetch(base_url_ + "/control/hits", false)).get<std::map<std::string, int>>();
}

void RuleListServer::Post(const std::string& path) {
  Fetch(base_url_ + path, true);
}

std::filesystem::path ProviderFixtures() {
  return std::filesystem::path(ZELTO_RULE_FIXTURES) / "providers";
}

std::string ReadRuleFixture(std::string_view name) {
  return zelto::testing::ReadFileBytes(std::filesystem::path(ZELTO_RULE_FIXTURES) / name);
}

}  // namespace zelto::rule::test
