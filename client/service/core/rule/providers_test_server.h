// The rule-list fixture server of the tests (tests/tools/rule_list_server.py) on 127.0.0.1, started per
// test and ended by its pid.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace zelto::rule::test {

class RuleListServer {
 public:
  // Serves the files of `folder`.
  explicit RuleListServer(const std::filesystem::path& folder);
  ~RuleListServer();
  RuleListServer(const RuleListServer&) = delete;
  RuleListServer& operator=(const RuleListServer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& BaseUrl() const { return base_url_; }
  // "ok", "404" or "cut" for one file.
  void SetMode(std::string_view file, std::string_view mode);
  // Downloads asked for so far, per file name.
  std::map<std::string, int> Hits();
  void Stop();

 private:
  void Post(const std::string& path);

  pid_t pid_ = -1;
  std::string base_url_;
};

// The folder of the provider fixtures.
std::filesystem::path ProviderFixtures();
// A file of the rule fixtures.
std::string ReadRuleFixture(std::string_view name);

}  // namespace zelto::rule::test
