#include "client/service/core/geoip/geoip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <thread>

#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/core/geoip/geoip_download.h"
#include "client/service/core/geoip/testing/country_db_fixture.h"
#include "tests/support/script_server.h"
#include "tests/support/test_support.h"

namespace zelto::geoip {
namespace {

namespace fs = std::filesystem;
using geoip::testing::MakeCountryDatabase;
using zelto::testing::ReadFileBytes;
using zelto::testing::ScopedEnv;
using zelto::testing::ScopedTempDir;
using zelto::testing::ToolsDir;
using zelto::testing::WriteFileBytes;

std::string Gzip(const std::string& bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// tests/tools/http_fixture_server.py serving `root` on a loopback port of its own.
class FixtureServer {
 public:
  explicit FixtureServer(const fs::path& root) : server_("http_fixture_server.py", {root.string()}) {}
  const std::string& Base() const { return server_.BaseUrl(); }
  std::string Url(std::string_view name) const { return Base() + "/" + std::string(name); }

 private:
  zelto::testing::ScriptServer server_;
};

std::vector<fs::path> TemporaryFiles(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("geoip-tmp-")) found.push_back(entry.path());
  }
  return found;
}

class GeoIPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = dir_.path() / "cache";
    ASSERT_TRUE(common::Init((dir_.path() / "data").string(), cache_.string()).ok());
    database_ = MakeCountryDatabase(dir_.path());
    fs::create_directories(served_);
    geoip_.Emplace();
  }
  fs::path DatabasePath() const { return cache_ / "GeoLite2-Country.mmdb"; }

  ScopedTempDir dir_;
  fs::path cache_;
  fs::path served_ = dir_.path() / "served";
  std::string database_;
  // Nothing here may reach a public address, whatever a test forgets to set.
  ScopedEnv download_base_{"ZELTO_GEOIP_DOWNLOAD_BASE", "http://127.0.0.1:1"};
  common::OwnedModule<GeoIP> geoip_;
};

TEST_F(GeoIPTest, CountryAnswersFromTheLocalDatabase) {
  WriteFileBytes(DatabasePath(), database_);
  const struct {
    std::string_view address;
    std::string_view country;
  } cases[] = {
      {"192.0.2.5", "CN"},
      {"::ffff:198.51.100.7", "US"},  // IPv4-mapped
      {"2001:db8:1::9", "JP"},
      {"203.0.113.1", ""},  // a record without a country
      {"10.1.2.3", ""},     // not in the database
      {"not-an-ip", ""},
      {"fe80::1%eth0", ""},  // a zone makes it no address
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Country(c.address), c.country) << c.address;
}

TEST_F(GeoIPTest, DownloadUnpacksVerifiesAndRenamesIntoPlace) {
  WriteFileBytes(served_ / "GeoLite2-Country.mmdb.gz", Gzip(database_));
  FixtureServer server(served_);
  ScopedEnv base("ZELTO_GEOIP_DOWNLOAD_BASE", server.Base());

  const auto downloaded = DownloadDB(DatabasePath(), DownloadURL());
  ASSERT_TRUE(downloaded.ok()) << downloaded.error().Message();
  EXPECT_EQ(ReadFileBytes(DatabasePath()), database_);
  struct stat info {};
  ASSERT_EQ(stat(DatabasePath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  EXPECT_TRUE(TemporaryFiles(cache_).empty());
}

TEST_F(GeoIPTest, FailedDownloadsKeepTheExistingFileAndLeaveNoTemporaryFile) {
  const std::string good = Gzip(database_);
  WriteFileBytes(served_ / "not-gzip", "<html>not found</html>");
  WriteFileBytes(served_ / "not-a-database.gz", Gzip(std::string(4096, 'x')));
  WriteFileBytes(served_ / "database.gz.cut", good);
  WriteFileBytes(served_ / "database.gz", good);
  WriteFileBytes(served_ / "empty", "");
  FixtureServer server(served_);
  const struct {
    std::string url;
    std::uint64_t max_bytes;
    std::string_view error_prefix;
  } cases[] = {
      {server.Url("missing"), kMaxDatabaseBytes, "HTTP状态码错误: 404"},
      {server.Url("not-gzip"), kMaxDatabaseBytes, "创建gzip解压器失败: "},
      {server.Url("empty"), kMaxDatabaseBytes, "创建gzip解压器失败: EOF"},
      {server.Url("not-a-database.gz"), kMaxDatabaseBytes, "数据库文件无效: "},
      {server.Url("database.gz.cut"), kMaxDatabaseBytes, "写入数据失败: "},
      {server.Url("database.gz"), database_.size() - 1, "写入数据失败: "},  // over the size cap
      {"http://127.0.0.1:1/database.gz", kMaxDatabaseBytes, "HTTP请求失败: "},
  };
  const std::string existing = "the database already in place";
  for (const auto& c : cases) {
    WriteFileBytes(DatabasePath(), existing);
    const auto downloaded = DownloadDB(DatabasePath(), c.url, c.max_bytes);
    ASSERT_FALSE(downloaded.ok()) << c.url;
    EXPECT_TRUE(downloaded.error().Message().starts_with(c.error_prefix))
        << c.url << ": " << downloaded.error().Message();
    EXPECT_EQ(ReadFileBytes(DatabasePath()), existing) << c.url;
    EXPECT_TRUE(TemporaryFiles(cache_).empty()) << c.url;
  }
}

TEST_F(GeoIPTest, ACorruptLocalFileIsReplacedByOneBackgroundDownload) {
  WriteFileBytes(DatabasePath(), "corrupt");
  WriteFileBytes(served_ / "GeoLite2-Country.mmdb.gz", Gzip(database_));
  FixtureServer server(served_);
  ScopedEnv base("ZELTO_GEOIP_DOWNLOAD_BASE", server.Base());

  std::string country;
  for (int attempt = 0; attempt < 400 && country.empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    country = Country("192.0.2.5");
  }
  EXPECT_EQ(country, "CN");
  EXPECT_EQ(ReadFileBytes(DatabasePath()), database_);
}

}  // namespace
}  // namespace zelto::geoip
