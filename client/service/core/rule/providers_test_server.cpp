#include "client/service/core/rule/providers_test_server.h"

#include <curl/curl.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/support/test_support.h"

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

RuleListServer::RuleListServer(const std::filesystem::path& folder)
    : server_("rule_list_server.py", {folder.string()}) {}

void RuleListServer::Stop() {
  server_.Stop();
}

void RuleListServer::SetMode(std::string_view file, std::string_view mode) {
  Post("/control/mode?file=" + std::string(file) + "&mode=" + std::string(mode));
}

std::map<std::string, int> RuleListServer::Hits() {
  return nlohmann::json::parse(Fetch(BaseUrl() + "/control/hits", false)).get<std::map<std::string, int>>();
}

void RuleListServer::Post(const std::string& path) {
  Fetch(BaseUrl() + path, true);
}

std::filesystem::path ProviderFixtures() {
  return std::filesystem::path(ZELTO_RULE_FIXTURES) / "providers";
}

std::string ReadRuleFixture(std::string_view name) {
  return zelto::testing::ReadFileBytes(std::filesystem::path(ZELTO_RULE_FIXTURES) / name);
}

}  // namespace zelto::rule::test
