// The rule-list fixture server of the tests (tests/tools/rule_list_server.py) on 127.0.0.1, started per
// test and ended by its pid.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "tests/support/script_server.h"

namespace zelto::rule::test {

class RuleListServer {
 public:
  // Serves the files of `folder`.
  explicit RuleListServer(const std::filesystem::path& folder);

  // "http://127.0.0.1:<port>"
  const std::string& BaseUrl() const { return server_.BaseUrl(); }
  // "ok", "404" or "cut" for one file.
  void SetMode(std::string_view file, std::string_view mode);
  // Downloads asked for so far, per file name.
  std::map<std::string, int> Hits();
  void Stop();

 private:
  void Post(const std::string& path);

  zelto::testing::ScriptServer server_;
};

// The folder of the provider fixtures.
std::filesystem::path ProviderFixtures();
// A file of the rule fixtures.
std::string ReadRuleFixture(std::string_view name);

}  // namespace zelto::rule::test
