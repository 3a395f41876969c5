#include "client/service/core/rule/testing/providers_server_fixture.h"

#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "client/service/common/http/http_client.h"
#include "tests/support/test_support.h"

namespace zelto::rule::test {
namespace {

std::string Fetch(const std::string& url, bool post) {
  auto answer = common::http::Fetch({.method = post ? "POST" : "GET", .url = url},
                                    {.limits = {.total = std::chrono::seconds(10)}});
  if (!answer) throw std::runtime_error("fixture server unreachable: " + url);
  return answer->body;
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
