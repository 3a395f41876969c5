// Each test runs in a process of its own, so the device identity is read from storage afresh in each.
#define OPENSSL_SUPPRESS_DEPRECATED  // RAND_set_rand_method: the one way to break the random source
#include "client/service/core/config/token.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <optional>
#include <regex>
#include <set>
#include <thread>

#include "client/service/common/storage.h"
#include "client/service/core/config/device_id.h"
#include "client/service/core/config/testing/config_fixture.h"
#include "client/service/log/log.h"

namespace zelto::config {
namespace {

using test::MakeToken;
using test::StorageTest;

const std::regex kUdidPattern("^[0-9a-f]{48}$");
constexpr const char* kKnownUdid = "00112233445566778899aabbccddeeff0011223344556677";

TEST_F(StorageTest, DeviceIdentityIsMadeOnceAndStored) {
  std::vector<std::string> seen(16);
  std::vector<std::thread> threads;
  for (auto& udid : seen) threads.emplace_back([&udid] { udid = GetJ6UDID(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_TRUE(std::regex_match(seen[0], kUdidPattern)) << seen[0];
  EXPECT_EQ(GetJ6UDID(), seen[0]);
  EXPECT_EQ(*common::DataGet<std::string>("j6.udid"), seen[0]);
}

// The state a restart finds: a token stored for kKnownUdid, and the identity as stored then.
struct Restart {
  const char* name;
  std::optional<std::string> stored_udid;
  bool token_usable;
};

void PrintTo(const Restart& restart, std::ostream* out) {
  *out << restart.name;
}

class DeviceRestartTest : public StorageTest, public ::testing::WithParamInterface<Restart> {};

TEST_P(DeviceRestartTest, StoredTokenIsUsableOnlyForTheSameIdentity) {
  const std::string token = MakeToken(kKnownUdid);
  ASSERT_TRUE(common::DataSet("j6.token", token).ok());
  if (GetParam().stored_udid) {
    ASSERT_TRUE(common::DataSet("j6.udid", *GetParam().stored_udid).ok());
  }

  EXPECT_EQ(GetJ6Token(), GetParam().token_usable ? token : "");
  EXPECT_EQ(GetJ6Token(), GetParam().token_usable ? token : "");  // read from storage again
  const std::string udid = GetJ6UDID();
  EXPECT_TRUE(std::regex_match(udid, kUdidPattern));
  const std::string stored = GetParam().stored_udid.value_or("");
  EXPECT_EQ(udid, stored.empty() ? udid : stored);  // none stored: a new one, stored from now on
  EXPECT_EQ(udid == kKnownUdid, GetParam().token_usable);
  EXPECT_EQ(*common::DataGet<std::string>("j6.udid"), udid);
}

INSTANTIATE_TEST_SUITE_P(Restarts, DeviceRestartTest,
                         ::testing::Values(Restart{"SameIdentity", kKnownUdid, true},
                                           Restart{"IdentityChanged", std::string(48, 'e'), false},
                                           Restart{"IdentityDeleted", std::nullopt, false},
                                           Restart{"IdentityEmpty", std::string(), false}),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST_F(StorageTest, TokenIsAcceptedOnlyForThisDeviceAndNeverLogged) {
  log::SetLogLevel("TRACE");
  const std::string udid = GetJ6UDID();

  const std::string foreign = MakeToken("other");
  common::Status refused = SetJ6Token(foreign);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "token UDID mismatch: expected " + udid + ", got other");
  refused = SetJ6Token("not-a-token");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "invalid token format: invalid JWT format: expected 3 parts, got 1");
  EXPECT_EQ(GetJ6Token(), "");
  EXPECT_FALSE(common::DataGet<std::string>("j6.token").ok());

  const std::string token = MakeToken(udid, 7, /*exp, long past=*/1);
  ASSERT_TRUE(SetJ6Token(token).ok());
  EXPECT_EQ(GetJ6Token(), token);
  EXPECT_EQ(*common::DataGet<std::string>("j6.token"), token);

  ASSERT_TRUE(SetJ6Token("").ok());
  EXPECT_EQ(GetJ6Token(), "");
  const auto gone = common::DataGet<std::string>("j6.token");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().Message(), "key not found: j6.token");

  const std::string log = test::ReadServiceLog();
  EXPECT_NE(log.find("[j6token] Token set (len=" + std::to_string(token.size()) + ", udid=" + udid + ")"),
            std::string::npos);
  for (const auto& secret : {test::PayloadOf(token), test::PayloadOf(foreign)}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "token payload in the log";
  }
}

TEST_F(StorageTest, TokenThatCannotBeStoredDoesNotReplaceTheOldOne) {
  const std::string udid = GetJ6UDID();
  const std::string old_token = MakeToken(udid, 1);
  ASSERT_TRUE(SetJ6Token(old_token).ok());

  // A folder where the storage file should be: every read and write of storage fails.
  const auto file = test::StorageFilePath();
  std::filesystem::rename(file, file.string() + ".aside");
  std::filesystem::create_directory(file);

  const common::Status refused = SetJ6Token(MakeToken(udid, 2));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().Message().starts_with("failed to save token: ")) << refused.error().Message();
  EXPECT_EQ(GetJ6Token(), old_token);
}

// A RAND method that always fails, as a broken system random source would.
int FailingBytes(unsigned char*, int) {
  return 0;
}
int FailingStatus() {
  return 0;
}
const RAND_METHOD kFailingRandom = {nullptr, FailingBytes, nullptr, nullptr, FailingBytes, FailingStatus};

TEST_F(StorageTest, NoRandomSourceMeansNoIdentityAndTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this test's storage and log file
  log::Initialize();
  EXPECT_DEATH(
      {
        RAND_set_rand_method(&kFailingRandom);
        GetJ6UDID();
      },
      "");
  const std::string log = test::ReadServiceLog();
  EXPECT_NE(log.find("[j6udid] Failed to generate UDID: failed to generate random bytes: "),
            std::string::npos);
  EXPECT_NE(log.find("failed to generate J6UDID: failed to generate random bytes: "), std::string::npos);
  EXPECT_FALSE(common::DataGet<std::string>("j6.udid").ok());
}

}  // namespace
}  // namespace zelto::config
