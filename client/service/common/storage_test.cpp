#include "client/service/common/storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "client/service/common/paths.h"
#include "client/service/common/settings.h"
#include "tests/support/test_support.h"

namespace zelto::common {
namespace {

struct Record {
  std::string name;
  int port = 0;
  NLOHMANN_DEFINE_TYPE_INTRUSIVE(Record, name, port)
};

std::string HexOf(const Aes256Key& key) {
  std::string hex;
  for (auto byte : key) hex += Sprintf("%02x", static_cast<unsigned>(byte));
  return hex;
}

// Runs the independent decryptor on the storage file and answers the document it printed.
nlohmann::json DecryptIndependently(const std::filesystem::path& file) {
  const std::string command = (testing::ToolsDir() / "decrypt_storage.py").string() + " --key-hex " +
                              HexOf(StorageKey()) + " " + file.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  EXPECT_EQ(::pclose(pipe), 0) << output;
  return nlohmann::json::parse(output);
}

class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Init().ok()); }

  std::filesystem::path StoragePath() const { return dir_.path() / "zelto" / "storage.json.enc"; }
  std::vector<std::filesystem::path> DamagedCopies() const {
    std::vector<std::filesystem::path> copies;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "zelto")) {
      if (entry.path().filename().string().rfind("storage.json.enc.damaged-", 0) == 0)
        copies.push_back(entry);
    }
    return copies;
  }

  testing::ScopedTempDir dir_;
  testing::ScopedEnv env_{"ProgramData", dir_.path().string()};
};

TEST_F(StorageTest, FirstWriteCreatesSealedFileAnIndependentDecryptorReads) {
  auto missing = DataGet<std::string>("j6.token");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "key not found: j6.token");
  EXPECT_FALSE(std::filesystem::exists(StoragePath()));

  ASSERT_TRUE(DataSet("k", std::string("v")).ok());
  const std::string compact = R"({"cache":{},"data":{"k":"v"}})";
  EXPECT_EQ(std::filesystem::file_size(StoragePath()), compact.size() + 28);
  struct stat st {};
  ASSERT_EQ(::stat(StoragePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(DecryptIndependently(StoragePath()), nlohmann::json::parse(compact));
  EXPECT_EQ(*DataGet<std::string>("k"), "v");
}

TEST_F(StorageTest, IdenticalWritesGiveDifferentBytesSameDocument) {
  ASSERT_TRUE(DataSet("record", Record{"n1", 443}).ok());
  const std::string first = testing::ReadFileBytes(StoragePath());
  ASSERT_TRUE(DataSet("record", Record{"n1", 443}).ok());
  const std::string second = testing::ReadFileBytes(StoragePath());
  EXPECT_NE(first, second);
  EXPECT_EQ(DecryptIndependently(StoragePath())["data"]["record"],
            (nlohmann::json{{"name", "n1"}, {"port", 443}}));
  EXPECT_EQ(DataGet<Record>("record")->port, 443);
}

TEST_F(StorageTest, DamagedFilesReadAsEmptyAndAreKeptAsideBeforeTheNextWrite) {
  Aes256Key other_key = StorageKey();
  other_key[0] ^= 0x80;
  const std::string good = *SealAes256Gcm(StorageKey(), R"({"data":{"k":"v"},"cache":{}})");
  std::string flipped = good;
  flipped[20] = static_cast<char>(flipped[20] ^ 0x04);
  struct Case {
    const char* name;
    std::string bytes;
    const char* notice;
  } cases[] = {
      {"short", "12345", "[storage] Decrypt failed, starting fresh: ciphertext too short"},
      {"bit flipped", flipped,
       "[storage] Decrypt failed, starting fresh: cipher: message authentication failed"},
      {"wrong key", *SealAes256Gcm(other_key, R"({"data":{"k":"v"}})"), "[storage] Decrypt failed"},
      {"not JSON", *SealAes256Gcm(StorageKey(), "{not json"),
       "[storage] JSON parse failed, starting fresh: "},
      {"data not an object", *SealAes256Gcm(StorageKey(), R"({"data":[1]})"), "[storage] JSON parse failed"},
      {"nested too deeply",
       *SealAes256Gcm(StorageKey(),
                      R"({"data":{"k":)" + std::string(100000, '[') + std::string(100000, ']') + "}}"),
       "[storage] JSON parse failed, starting fresh: invalid JSON document: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& copy : DamagedCopies()) std::filesystem::remove(copy);
    testing::WriteFileBytes(StoragePath(), c.bytes);

    ::testing::internal::CaptureStdout();
    auto read = DataGet<std::string>("k");
    const std::string printed = ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), "key not found: k");
    EXPECT_EQ(printed.rfind(c.notice, 0), 0u) << printed;
    EXPECT_TRUE(DamagedCopies().empty()) << "reads leave the file alone";

    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(DataSet("new", 1).ok());
    ::testing::internal::GetCapturedStdout();
    const auto copies = DamagedCopies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(testing::ReadFileBytes(copies[0]), c.bytes);
    EXPECT_EQ(DecryptIndependently(StoragePath()),
              (nlohmann::json{{"data", {{"new", 1}}}, {"cache", nlohmann::json::object()}}));
  }
}

TEST_F(StorageTest, NullOrMissingMembersReadAsEmptyAndCacheIsCarriedOver) {
  testing::WriteFileBytes(StoragePath(), *SealAes256Gcm(StorageKey(), R"({"data":null})"));
  EXPECT_FALSE(DataGet<int>("k").ok());
  ASSERT_TRUE(DataSet("k", 5).ok());
  EXPECT_EQ(DecryptIndependently(StoragePath()), nlohmann::json::parse(R"({"data":{"k":5},"cache":{}})"));
  EXPECT_TRUE(DamagedCopies().empty());

  const auto cache = R"({"c1":{"value":{"x":1},"expires_at":99}})";
  testing::WriteFileBytes(StoragePath(),
                          *SealAes256Gcm(StorageKey(), std::string(R"({"data":{},"cache":)") + cache + "}"));
  ASSERT_TRUE(DataDelete("absent").ok());
  EXPECT_EQ(DecryptIndependently(StoragePath())["cache"], nlohmann::json::parse(cache));
}

TEST_F(StorageTest, StoredNullAndWrongTypes) {
  ASSERT_TRUE(DataSet("tunnel-config", nullptr).ok());
  auto record = DataGet<std::optional<Record>>("tunnel-config");
  ASSERT_TRUE(record.ok());
  EXPECT_FALSE(record->has_value());

  ASSERT_TRUE(DataSet("number", 12).ok());
  auto wrong = DataGet<std::string>("number");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message().rfind("unmarshal value: ", 0), 0u);

  ASSERT_TRUE(DataDelete("number").ok());
  EXPECT_FALSE(DataGet<int>("number").ok());
}

TEST_F(StorageTest, ConcurrentWritersLoseNoKey) {
  constexpr int kThreads = 16;
  constexpr int kKeysEach = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int k = 0; k < kKeysEach; ++k) ASSERT_TRUE(DataSet(Sprintf("t%d.k%d", t, k), t * 100 + k).ok());
    });
  }
  for (auto& w : writers) w.join();
  const auto data = DecryptIndependently(StoragePath())["data"];
  EXPECT_EQ(data.size(), static_cast<std::size_t>(kThreads * kKeysEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 0; k < kKeysEach; ++k) EXPECT_EQ(*DataGet<int>(Sprintf("t%d.k%d", t, k)), t * 100 + k);
  }
}

TEST_F(StorageTest, UnreadableFileFailsEveryAccessAndIsLeftUntouched) {
  std::filesystem::create_directories(StoragePath());  // reading a folder fails with EISDIR
  auto read = DataGet<int>("k");
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message().rfind("read storage file: ", 0), 0u) << read.error().Message();
  EXPECT_FALSE(DataSet("k", 1).ok());
  EXPECT_TRUE(std::filesystem::is_directory(StoragePath()));
}

TEST(StorageBeforeInit, EveryAccessFailsAndNoFileAppears) {
  testing::ScopedTempDir dir;
  testing::ScopedEnv env("ProgramData", dir.path().string());
  const std::string want = "storage not initialized: call common.Init() first";
  EXPECT_EQ(DataGet<std::string>("k").error().Message(), want);
  EXPECT_EQ(DataSet("k", 1).error().Message(), want);
  EXPECT_EQ(DataDelete("k").error().Message(), want);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(StorageFileFormat, PlainJsonIsIndentedByTwoSpaces) {
  testing::ScopedTempDir dir;
  const StorageFile file(dir.path() / "storage.json", StorageFormat::PlainJson, StorageKey());
  StorageDocument document;
  document.data["k"] = "v";
  ASSERT_TRUE(file.Save(document).ok());
  EXPECT_EQ(testing::ReadFileBytes(file.path()),
            "{\n  \"cache\": {},\n  \"data\": {\n    \"k\": \"v\"\n  }\n}");
  EXPECT_EQ(file.Load()->document.data["k"], "v");
}

TEST(StorageFileFormat, TextThatIsNotUTF8IsSavedWithReplacementCharacters) {
  testing::ScopedTempDir dir;
  for (const StorageFormat format : {StorageFormat::PlainJson, StorageFormat::Encrypted}) {
    const StorageFile file(dir.path() / "storage.json", format, StorageKey());
    StorageDocument document;
    document.data["k"] = std::string("a\xff\xfe") + "b";
    ASSERT_TRUE(file.Save(document).ok());
    EXPECT_EQ(file.Load()->document.data["k"], "a\uFFFD\uFFFDb");
  }
}

}  // namespace
}  // namespace zelto::common
