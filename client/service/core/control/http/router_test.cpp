/*
 * Tests the router's log lines, URL masking and registration rules, using a private log file and
 * the fake actions. RouterLogTest points the service log at a temporary file at TRACE and parses
 * each line back as a JSON record. Tests count the records with a given message prefix before and
 * after an action.
 */
#include "client/service/core/control/http/router.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/service/core/control/http/testing/fake_actions.h"
#include "client/service/core/control/http/url_masking.h"
#include "client/service/log/log.h"
#include "tests/support/test_support.h"

namespace zelto::control {
namespace {

// Sends the service log into a file of its own and reads its records back.
class RouterLogTest : public ::testing::Test {
 protected:
  void SetUp() override { log::Set(log_path_.string(), "TRACE"); }

  std::vector<nlohmann::json> Records() const {
    // Flushing first makes sure the records of the action just run are in the file before it is
    // read.
    log::Flush();
    std::vector<nlohmann::json> records;
    std::istringstream lines(zelto::testing::ReadFileBytes(log_path_));
    for (std::string line; std::getline(lines, line);) {
      // Each non-empty line is one JSON record; a line that does not parse throws and fails the
      // test.
      if (!line.empty()) records.push_back(nlohmann::json::parse(line));
    }
    return records;
  }

  // The records whose message starts with `prefix`.
  std::vector<nlohmann::json> RecordsStartingWith(std::string_view prefix) const {
    std::vector<nlohmann::json> found;
    for (auto& record : Records()) {
      if (record["msg"].get<std::string>().starts_with(prefix)) found.push_back(record);
    }
    return found;
  }

 private:
  zelto::testing::ScopedTempDir dir_;
  // Declared after dir_, so the directory exists by the time this path is formed.
  std::filesystem::path log_path_ = dir_.path() / "service.log";
};

TEST_F(RouterLogTest, StatusPollsLogAtTraceOthersAtInfo) {
  struct Case {
    const char* level;
    const char* action;
    const char* prefix;
    const char* expected_msg;         // null: no such line
    const char* expected_file_level;  // trace lines are filed as "debug"
  };
  // Each case sets a level, runs an action and compares the count of matching records before and
  // after. "Status" differs from "status" in letter case, so it takes the unknown-action path and
  // writes two lines, which separate cases check.
  const std::vector<Case> cases = {
      {"TRACE", "status", "[poll] action: status",
       R"([poll] action: status -> {"code":0,"message":"Status retrieved successfully","data":{"state":"disconnected"}})",
       "debug"},
      {"DEBUG", "status", "[poll] action: status", nullptr, nullptr},
      {"INFO", "Status", "[control] action: Status",
       R"([control] action: Status({}) -> {"code":400,"message":"Unsupported action","data":null})", "info"},
      {"INFO", "Status", "[router] Unknown request: Status", "[router] Unknown request: Status", "info"},
      {"INFO", "echo", "[control] action: echo",
       R"([control] action: echo({"a":1}) -> {"code":0,"message":"echo","data":{"a":1}})", "info"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.level) + " " + c.action + " " + c.prefix);
    // Counting before the call, rather than expecting an empty log, lets all cases share one file
    // across iterations.
    const auto before = RecordsStartingWith(c.prefix).size();
    log::SetLogLevel(c.level);
    const SResponse response = ExecAction(
        c.action, std::string_view(c.action) == "echo" ? nlohmann::json{{"a", 1}} : nlohmann::json::object());
    // Restored right after the call, so the next case starts from TRACE.
    log::SetLogLevel("TRACE");
    if (std::string_view(c.action) == "Status") {
      EXPECT_EQ(response.String(), R"({"code":400,"message":"Unsupported action","data":null})");
    }
    const auto lines = RecordsStartingWith(c.prefix);
    if (c.expected_msg == nullptr) {
      // At DEBUG the trace-level poll line is not written, so the count stays the same.
      EXPECT_EQ(lines.size(), before);
      continue;
    }
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_EQ(lines.back()["msg"], c.expected_msg);
    EXPECT_EQ(lines.back()["level"], c.expected_file_level);
  }
}

TEST_F(RouterLogTest, URLsAreMaskedAtAnyDepthInTheLogButNotInTheAnswer) {
  // URLs sit at the top level, in a nested object and in an array element. A plain value "url"
  // under the key "name" must stay as it is.
  const auto params = nlohmann::json::parse(R"({
      "url": "j6://abcdef:pw@198.51.100.7",
      "tunnel": {"id": "t1", "url": "j6wss://abcdef:pw@203.0.113.9"},
      "tunnels": [{"url": "j6://abcdef:pw@192.0.2.1"}],
      "name": "url"})");
  const SResponse response = ExecAction("echo", params);

  // The answer itself is not masked: echo returns its parameters unchanged.
  EXPECT_EQ(nlohmann::json(response.data), params);
  const auto lines = RecordsStartingWith("[control] action: echo");
  ASSERT_EQ(lines.size(), 1u);
  const std::string msg = lines[0]["msg"];
  EXPECT_EQ(msg.find("abcdef"), std::string::npos) << msg;
  EXPECT_EQ(msg.find(":pw@"), std::string::npos) << msg;
  std::size_t masked = 0;
  // Counts every occurrence of the masked user form, restarting the search one past each hit.
  for (auto at = msg.find("abc%2A%2A%2A@"); at != std::string::npos; at = msg.find("abc%2A%2A%2A@", at + 1)) {
    ++masked;
  }
  EXPECT_EQ(masked, 6u) << msg;  // three URLs, in the parameters and in the answer
  EXPECT_NE(msg.find(R"("name":"url")"), std::string::npos) << msg;
}

TEST(MaskURLValues, OnlyTextUnderTheKeyURLChanges) {
  const auto value = nlohmann::json::parse(
      R"({"url":"j6://u:p@h","urls":"keep","n":{"url":5,"list":["url",{"url":"x://a"}]}})");
  const auto expected =
      nlohmann::json::parse(R"({"url":"***","urls":"keep","n":{"url":5,"list":["url",{"url":"***"}]}})");
  EXPECT_EQ(MaskURLValues(value, [](std::string_view) { return std::string("***"); }), expected);
}

TEST(ActionTable, RejectsLateOrDuplicateRegistration) {
  auto expect_refused = [](const char* name, const char* reason) {
    try {
      RegisterAction(name, [](const SRequestParams&) { return SuccessResponse("again"); });
      ADD_FAILURE() << name << " was registered";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
    }
  };
  // "echo" is already registered by the test environment, so this reaches the duplicate check.
  expect_refused("echo", "twice");
  // Sealing affects the shared table for the rest of this test process.
  SealActionTable();
  expect_refused("late", "after start-up");
}

}  // namespace
}  // namespace zelto::control
