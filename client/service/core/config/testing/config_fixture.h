// Shared by this package's tests: a fresh storage per test (each test runs in a process of its own), tokens
// made with an encoder of OpenSSL's rather than ours, and the service log as written so far.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "tests/support/test_support.h"

namespace zelto::config::test {

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override;

  zelto::testing::ScopedTempDir dir_;
  zelto::testing::ScopedEnv env_{"ProgramData", dir_.path().string()};
};

// "<header>.<payload>.<signature>" with the claims as an unpadded URL-safe Base64 payload.
std::string MakeToken(std::string_view device_id, std::uint64_t user_id = 7, std::int64_t exp = 1);

// The payload part of a token.
std::string PayloadOf(const std::string& token);

// Everything the service logger has written to its file, after a flush.
std::string ReadServiceLog();

// The storage file of this build.
std::filesystem::path StorageFilePath();

}  // namespace zelto::config::test
