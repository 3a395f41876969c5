/*
 * Exercises the API layer with the process's own discovery and client modules installed: URL
 * joining, entry-record decryption of keys made by an external Python writer, mirror-based
 * discovery against local script servers, HTTP method checks, and the action dispatcher's
 * refusals. A global environment points the mirror list at a closed loopback port before the
 * modules are built. Discovery tests run with ProgramData in a temporary directory and
 * ZELTO_ENTRY_URL unset. Hosts handed to the direct-domain callback are collected under a mutex.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <mutex>

#include "client/service/api/actions.h"
#include "client/service/api/client.h"
#include "client/service/api/entry_discovery.h"
#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/common/storage.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

namespace zelto::api {
namespace {

// Shared by the writer script and every decrypt call; "wrong-pw9" below must differ from it.
constexpr const char* kPassphrase = "test-pw-9";

// The discovery and the client as the service installs them. The discovery starts on first use; its
// mirrors must stay on loopback.
class ServiceModules : public ::testing::Environment {
 public:
  void SetUp() override {
    // Set before the discovery is built, so its only mirror is port 9 on loopback, where the
    // connection is refused.
    setenv("ZELTO_ENTRY_MIRRORS", "http://127.0.0.1:9/", 1);
    discovery_.Emplace(ProcessDiscoveryOptions());
    client_.Emplace(DefaultClientTimeout());
  }
  void TearDown() override {
    // Torn down in reverse order of creation: the client first, then the discovery it may use.
    client_.Reset();
    discovery_.Reset();
  }

 private:
  common::OwnedModule<EntryDiscovery> discovery_;
  common::OwnedModule<Client> client_;
};
// gtest takes ownership of the environment; the constant exists only so the registration runs
// during static initialization.
const auto* const kModules = ::testing::AddGlobalTestEnvironment(new ServiceModules);

// Keys made by the independent writer in tests/tools, one per plaintext.
std::vector<std::string> WriteKeys(const std::vector<std::string>& plaintexts) {
  // Each plaintext is wrapped in single quotes for the shell, and each embedded quote is written
  // as '\'' (close, escaped quote, reopen). For example, ab'c becomes 'ab'\''c'.
  std::string command =
      "python3 " + (testing::ToolsDir() / "entry_record_writer.py").string() + " " + kPassphrase;
  for (const auto& text : plaintexts) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += " " + quoted + "'";
  }
  std::vector<std::string> keys;
  FILE* pipe = popen(command.c_str(), "r");
  // If the pipe cannot be opened the list comes back empty, and each caller's size ASSERT fails.
  if (pipe == nullptr) return keys;
  char line[4096];
  while (fgets(line, sizeof line, pipe) != nullptr) {
    // Trailing newlines are stripped so each key is bare text.
    std::string key(line);
    while (!key.empty() && key.back() == '\n') key.pop_back();
    keys.push_back(key);
  }
  pclose(pipe);
  return keys;
}

// One slash is dropped when both sides have one and one is added when neither has. Extra slashes
// are kept as they are, as the last two cases show.
TEST(EntryUrl, JoinsEntryAndPathWithExactlyOneSlash) {
  const struct {
    std::string_view entry, path, url;
  } cases[] = {
      {"https://api.test", "/api/user/info", "https://api.test/api/user/info"},
      {"https://api.test/", "/api/user/info", "https://api.test/api/user/info"},
      {"https://api.test/", "api/user/info", "https://api.test/api/user/info"},
      {"https://api.test", "api/user/info?x=1&y=%20", "https://api.test/api/user/info?x=1&y=%20"},
      {"https://api.test//", "/x", "https://api.test//x"},
      {"https://api.test/base/", "//x", "https://api.test/base//x"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinEntryPath(c.entry, c.path), c.url) << c.entry << " + " << c.path;
}

TEST(EntryUrl, OnlyLowerCaseSchemePrefixesAreAbsolute) {
  testing::ScopedEnv entry("ZELTO_ENTRY_URL", "https://api.test/");
  EXPECT_EQ(Client::buildURL("https://other.test/x"), "https://other.test/x");
  EXPECT_EQ(Client::buildURL("http://other.test/x"), "http://other.test/x");
  EXPECT_EQ(Client::buildURL("HTTPS://other.test/x"), "https://api.test/HTTPS://other.test/x");
}

TEST(EntryRecord, PublishedKeysDecryptToRecordsOrNothing) {
  const auto keys = WriteKeys(
      {R"({"entry":"api.test:8443","ips":["192.0.2.1"]})", R"({"entry":"http://plain.test/"})",
       R"({"entry":"http://plain.test/","self-ca":true})", R"({"entry":""})", "", "!broken", "not json"});
  ASSERT_EQ(keys.size(), 7u);
  const auto first = TryDecryptConfig(keys[0], kPassphrase);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (AntiblockConfig{"https://api.test:8443", {"192.0.2.1"}, false})) << "scheme added";
  EXPECT_FALSE(TryDecryptConfig(keys[1], kPassphrase).has_value()) << "plain http needs self-ca";
  ASSERT_TRUE(TryDecryptConfig(keys[2], kPassphrase).has_value());
  EXPECT_EQ(TryDecryptConfig(keys[2], kPassphrase)->Entry, "http://plain.test/");
  EXPECT_FALSE(TryDecryptConfig(keys[3], kPassphrase).has_value()) << "empty entry";

  // An empty plaintext is a key of exactly 96 bytes: it decrypts, to no record.
  const auto empty = TryDecryptAppData(keys[4], kPassphrase);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_EQ(*empty, "");
  EXPECT_FALSE(TryDecryptConfig(keys[4], kPassphrase).has_value());

  // Checked by message prefix: keys[5] and a wrong passphrase fail decryption, "@@@@" is not
  // base64, and "AAAA" decodes to only three bytes.
  const struct {
    std::string key, passphrase, error;
  } failures[] = {
      {keys[5], kPassphrase, "could not decrypt: "},
      {keys[0], "wrong-pw9", "could not decrypt: "},
      {"@@@@", kPassphrase, "could not base64 decode: "},
      {"AAAA", kPassphrase, "encrypted data is too short"},
  };
  for (const auto& f : failures) {
    const auto result = TryDecryptAppData(f.key, f.passphrase);
    ASSERT_FALSE(result.ok()) << f.error;
    EXPECT_TRUE(result.error().Message().starts_with(f.error)) << result.error().Message();
  }
  EXPECT_FALSE(TryDecryptConfig(keys[6], kPassphrase).has_value());
}

// Each test initializes common storage under a fresh temporary ProgramData. handed_ records the
// hosts passed to the direct-domain callback.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(common::Init().ok()); }

  DiscoveryOptions Options(std::vector<std::string> mirrors) {
    DiscoveryOptions options;
    options.default_record.Entry = "https://default.test/";
    options.mirrors = std::move(mirrors);
    options.passphrase = kPassphrase;
    options.mirror_timeout = std::chrono::seconds(5);
    return options;
  }

  std::vector<std::string> Handed() {
    std::lock_guard lock(mu_);
    return handed_;
  }

  testing::ScopedTempDir dir_;
  // Members are built in declaration order, so the temporary directory exists before ProgramData
  // points at it.
  testing::ScopedEnv data_{"ProgramData", dir_.path().string()};
  testing::ScopedEnv no_override_{"ZELTO_ENTRY_URL", std::nullopt};
  std::mutex mu_;
  std::vector<std::string> handed_;
};

TEST_F(Discovery, FirstUsableRecordOfTheMirrorsBecomesCurrentAndIsStored) {
  // Of the three keys, the first two are unusable (a broken key, then an empty entry), so
  // discovery must reach the third.
  const auto keys = WriteKeys({"!broken", R"({"entry":""})",
                               R"({"entry":"https://api.test:8443/","ips":["192.0.2.9"],"self-ca":true})"});
  ASSERT_EQ(keys.size(), 3u);
  const auto document = dir_.path() / "document.json";
  // The document names the package. The good server logs each request to requests.jsonl, which is
  // read below to check the npm-style path and user agent.
  std::ofstream(document) << nlohmann::json{{"name", "unlock-it"}, {"keys", keys}}.dump();
  const auto requests = dir_.path() / "requests.jsonl";
  testing::ScriptServer html404("entry_mirror_server.py", {"html404"});
  testing::ScriptServer good("entry_mirror_server.py", {"document", document.string(), requests.string()});

  // Mirrors are tried in order: a closed port, one answering an HTML 404, and the good one under
  // its own path prefix.
  EntryDiscovery discovery(
      Options({"http://127.0.0.1:9/", html404.BaseUrl() + "/npm/", good.BaseUrl() + "/repository/npm/"}));
  discovery.SetDirectDomainCallback([this](const std::string& host) {
    std::lock_guard lock(mu_);
    handed_.push_back(host);
  });
  // EnsureInitialized starts the fetch, and WaitForFetch blocks until it ends, so the checks below
  // see its result.
  discovery.EnsureInitialized();
  discovery.WaitForFetch();

  const AntiblockConfig expected{"https://api.test:8443/", {"192.0.2.9"}, true};
  EXPECT_EQ(discovery.GetConfig(), expected);
  EXPECT_EQ(discovery.GetUrl("/api/user/info"), "https://api.test:8443/api/user/info");
  auto stored = common::DataGet<AntiblockConfig>("antiblock.config");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(Handed(), std::vector<std::string>{"api.test"}) << "the host without its port, once";

  // The whole file is parsed as a single JSON value, so this fails unless exactly one request
  // reached the good server.
  const auto request = nlohmann::json::parse(testing::ReadFileBytes(requests));
  EXPECT_EQ(request["path"], "/repository/npm/unlock-it/latest");
  EXPECT_EQ(request["user_agent"], "npm/10.5.0 node/v20.8.1 linux x64");

  // The same record again is stored again without a second hand-over.
  ASSERT_TRUE(common::DataDelete("antiblock.config").ok());
  discovery.UpdateConfig(expected);
  EXPECT_TRUE(common::DataGet<AntiblockConfig>("antiblock.config").ok());
  EXPECT_EQ(Handed().size(), 1u);

  // The environment's entry is used, and never stored nor handed over.
  {
    testing::ScopedEnv entry("ZELTO_ENTRY_URL", "https://override.test:1/");
    EXPECT_EQ(discovery.GetEntry(), "https://override.test:1/");
    EXPECT_EQ(discovery.GetUrl("x"), "https://override.test:1/x");
    EXPECT_EQ(discovery.GetConfig(), expected);
  }
  // Outside the scope, the stored record is still the discovered one.
  EXPECT_EQ(*common::DataGet<AntiblockConfig>("antiblock.config"), expected);
  EXPECT_EQ(Handed().size(), 1u);

  // A later run starts from the stored record and hands its host over at once.
  EntryDiscovery next_run(Options({"http://127.0.0.1:9/"}));
  next_run.SetDirectDomainCallback([this](const std::string& host) {
    std::lock_guard lock(mu_);
    handed_.push_back(host);
  });
  next_run.EnsureInitialized();
  EXPECT_EQ(next_run.GetConfig(), expected);
  EXPECT_EQ(Handed(), (std::vector<std::string>{"api.test", "api.test"}));
  next_run.WaitForFetch();
  EXPECT_EQ(next_run.GetConfig(), expected) << "all mirrors down: the stored record stays";
}

// Only failing mirrors: the default record stays current, a direct LoadFromMirrors reports that
// all mirrors failed, and nothing is stored.
TEST_F(Discovery, NoMirrorYieldsARecord) {
  testing::ScriptServer html404("entry_mirror_server.py", {"html404"});
  EntryDiscovery discovery(Options({"http://127.0.0.1:9/", html404.BaseUrl() + "/"}));
  EXPECT_EQ(discovery.GetConfig().Entry, "https://default.test/") << "nothing stored";
  discovery.WaitForFetch();
  const auto result = discovery.LoadFromMirrors();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Message(), "failed to update from NPM: all mirrors failed");
  EXPECT_EQ(discovery.GetConfig().Entry, "https://default.test/");
  EXPECT_FALSE(common::DataGet<AntiblockConfig>("antiblock.config").ok());
}

// Token characters pass, including digits and the listed punctuation. Empty strings, spaces,
// CR/LF, quotes, parentheses and non-ASCII bytes fail.
TEST(Method, OnlyHttpTokensAreMethods) {
  for (const char* good : {"GET", "PUT", "PATCH", "M-SEARCH", "x!#$%&'*+.^_`|~9"})
    EXPECT_TRUE(IsMethodToken(good)) << good;
  for (const char* bad : {"", "GE T", "GET\r\nX-Evil: 1", "GET\n", "G\"T", "GÉT", "(GET)"})
    EXPECT_FALSE(IsMethodToken(bad)) << bad;
}

// Every case but the last is refused before a request exists. The last shows what a request that
// does go out looks like against the closed port.
TEST(Actions, RefusedRequestsSendNothing) {
  ASSERT_TRUE(common::Init().ok());
  // A closed port: a request that was sent would fail with "request failed: ".
  testing::ScopedEnv entry("ZELTO_ENTRY_URL", "https://127.0.0.1:9/");
  const struct {
    std::string_view action, params;
    std::int64_t code;
    std::string_view message;
  } cases[] = {
      {"api_request", R"({"method":"GE T","path":"/x"})", 500,
       "failed to create request: invalid method \"GE T\""},
      {"api_request", R"({"method":"GET\r\nX-Evil: 1","path":"/x"})", 500, "failed to create request: "},
      {"api_request", R"({"path":"https://example.com/x"})", 400, "invalid path"},
      {"api_request", R"({"path":"http://example.com/x"})", 400, "invalid path"},
      {"api_request", R"({"path":""})", 400, "path is required"},
      {"api_request", "[1]", 400, "path is required"},
      {"refresh_token", R"({"refreshToken":""})", 400, "refreshToken is required"},
      {"login", "[1]", 400,
       "invalid login parameters: json: cannot unmarshal array into Go value of type api.LoginParams"},
      {"login", R"({"email":5})", 400,
       "invalid login parameters: json: cannot unmarshal number into Go struct field LoginParams.email of "
       "type string"},
      {"nope", "{}", 400, "Unknown action: nope"},
      {"api_request", R"({"path":"/x"})", 500, "request failed: "},
  };
  // Only message prefixes are compared, because transport errors append details after the prefix.
  for (const auto& c : cases) {
    const ActionResponse answer = ExecAction(c.action, c.params);
    EXPECT_EQ(answer.Code, c.code) << c.action << " " << c.params;
    EXPECT_TRUE(answer.Message.starts_with(c.message)) << c.params << " -> " << answer.Message;
  }
}

// The second logout finds no token and still succeeds. The exact text shows that request_id and
// data are left out when empty.
TEST(Actions, LogoutSucceedsTwice) {
  ASSERT_TRUE(common::Init().ok());
  for (int i = 0; i < 2; ++i) {
    const auto answer = ExecAction("logout", "");
    EXPECT_EQ(answer.ToJSONText(), R"({"code":0,"message":"success"})");
  }
}

// Covers ASCII and two-byte first characters, a missing '@', and empty input.
TEST(Actions, MaskedEmailKeepsFirstCharacterAndDomain) {
  EXPECT_EQ(MaskEmail("user@example.com"), "u***@example.com");
  EXPECT_EQ(MaskEmail("émile@example.com"), "é***@example.com");
  EXPECT_EQ(MaskEmail("nodomain"), "n***");
  EXPECT_EQ(MaskEmail(""), "");
}

}  // namespace
}  // namespace zelto::api
