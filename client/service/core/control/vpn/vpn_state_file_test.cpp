/*
 * Tests the state file with a fake clock, a temporary folder and captured log lines. The fixture
 * pins the process time zone to UTC, so formatted times end in Z unless a case switches the zone.
 * Tests write file text by hand, run Init on a saver, and compare the record, the file bytes or
 * counts of log lines. The background check is driven by advancing the fake clock and waiting for
 * sleepers, so no test waits on real time.
 */
#include "client/service/core/control/vpn/vpn_state_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <thread>

#include "client/service/core/control/vpn/testing/fake_vpn_ports.h"
#include "client/service/log/log_capture.h"
#include "tests/support/test_support.h"

namespace zelto::control {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using testing::FakeClock;
using ::testing::HasSubstr;

// The process's time zone, restored at the end.
class ScopedTimeZone {
 public:
  // tzset makes the C library read TZ again now that ScopedEnv has changed it.
  explicit ScopedTimeZone(const char* zone) : env_("TZ", zone) { ::tzset(); }
  ~ScopedTimeZone() { ::tzset(); }

 private:
  zelto::testing::ScopedEnv env_;
};

class StateFileTest : public ::testing::Test {
 protected:
  // The age is cut to whole seconds, so the saved time keeps the fake clock's fraction. At exactly
  // 3600 s the nanoseconds tie, and IsFresh counts the record as fresh.
  std::string SavedAgo(std::chrono::nanoseconds age) {
    return FormatSaveTime(ToSaveTime(clock_->Now() - std::chrono::duration_cast<std::chrono::seconds>(age)));
  }
  void WriteState(const std::string& text) {
    zelto::testing::WriteFileBytes(dir_.path() / "service-state.json", text);
  }
  std::string FileText() { return zelto::testing::ReadFileBytes(dir_.path() / "service-state.json"); }

  // Members are built in declaration order: the zone is set before anything formats a time, and
  // saver_ comes after clock_, which it takes.
  ScopedTimeZone zone_{"UTC"};
  zelto::testing::ScopedTempDir dir_;
  log::testing::LogCapture log_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  StateSaver saver_{clock_};
};

TEST_F(StateFileTest, LoadKeepsOnlyRecordsAtMostAnHourOld) {
  struct Case {
    const char* name;
    std::optional<std::chrono::seconds> age;  // none: no "last_save_time" key
    bool fresh;
  };
  // Three cases are fresh (under an hour, exactly an hour, 30 minutes ahead) and three stale (over
  // an hour twice, no time). The two log counts at the end match this split.
  const Case cases[] = {
      {"59 minutes", minutes(59), true},     {"exactly an hour", seconds(3600), true},
      {"61 minutes", minutes(61), false},    {"one second over", seconds(3601), false},
      {"in the future", minutes(-30), true}, {"no time", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = R"({"vpn_connected":true,"server_id":"abcd1234","auto_reconnect":true)";
    if (c.age) text += R"(,"last_save_time":")" + SavedAgo(*c.age) + "\"";
    WriteState(text + "}");
    // Each case loads the file into a new saver; Init does not rewrite the file, so each case
    // reads the text it just wrote.
    StateSaver saver(clock_);
    ASSERT_TRUE(saver.Init(dir_.path().string()));
    EXPECT_EQ(saver.Record().AutoReconnect, c.fresh);
    EXPECT_EQ(saver.Record().ServerID, c.fresh ? "abcd1234" : "");
  }
  EXPECT_EQ(log_.Count("[state] Loaded previous state: VPN=true, Server=abcd1234, AutoReconnect=true"), 3);
  EXPECT_EQ(log_.Count("[state] State file too old, ignoring"), 3);
}

TEST_F(StateFileTest, BrokenOrMissingFileOnlyWarns) {
  ASSERT_TRUE(saver_.Init(dir_.path().string()));
  // A missing file is not a load failure, so no warning is logged.
  EXPECT_EQ(log_.MessagesStartingWith("[state] Failed to load"), std::vector<std::string>{});
  EXPECT_EQ(log_.Count("[state] State saver initialized: " + (dir_.path() / "service-state.json").string()),
            1);
  saver_.AutoReconnectIfNeeded();
  EXPECT_EQ(log_.Count("[state] Auto-reconnect disabled"), 1);

  // 100000 nested brackets, refused before parsing.
  const std::string deep =
      R"({"vpn_connected":true,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Four broken files: an unclosed object, a string where a boolean belongs, a time that does not
  // parse, and the deep nesting. Each makes Init warn but succeed and leaves the empty record.
  for (const std::string& broken : {std::string("{"), std::string(R"({"vpn_connected":"yes"})"),
                                    std::string(R"({"last_save_time":"yesterday"})"), deep}) {
    WriteState(broken);
    StateSaver saver(clock_);
    EXPECT_TRUE(saver.Init(dir_.path().string())) << broken;
    EXPECT_EQ(saver.Record(), PersistentState{});
  }
  EXPECT_EQ(log_.MessagesStartingWith("[state] Failed to load previous state: ").size(), 4u);
}

TEST_F(StateFileTest, FileHoldsKeysInOrderWithoutEmptyTextsOrLineFeed) {
  // Init creates every missing folder on the way.
  ASSERT_TRUE(saver_.Init((dir_.path() / "new" / "folder").string()));
  struct stat info {};
  ASSERT_EQ(::stat((dir_.path() / "new" / "folder").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);

  // 120 ms after a whole second: the fraction prints as .12 with trailing zeros dropped, and UTC
  // prints Z.
  clock_->SetNow(std::chrono::system_clock::time_point(seconds(1'768'461'055)) +
                 std::chrono::milliseconds(120));
  ASSERT_TRUE(saver_.SaveVPNState(true, "abcd1234", "cn_whitelist"));
  EXPECT_EQ(zelto::testing::ReadFileBytes(dir_.path() / "new" / "folder" / "service-state.json"),
            "{\n"
            "  \"vpn_connected\": true,\n"
            "  \"server_id\": \"abcd1234\",\n"
            "  \"rule_type\": \"cn_whitelist\",\n"
            "  \"last_save_time\": \"2026-01-15T07:10:55.12Z\",\n"
            "  \"auto_reconnect\": true\n"
            "}");
  // An empty rule type drops its key. ClearAutoReconnect then keeps vpn_connected true and writes
  // auto_reconnect false, and only that save logs AutoReconnect=false.
  ASSERT_TRUE(saver_.SaveVPNState(true, "abcd1234", ""));
  ASSERT_TRUE(saver_.ClearAutoReconnect());
  const std::string text =
      zelto::testing::ReadFileBytes(dir_.path() / "new" / "folder" / "service-state.json");
  EXPECT_THAT(text, ::testing::Not(HasSubstr("rule_type")));
  EXPECT_THAT(text, HasSubstr("\"vpn_connected\": true"));
  EXPECT_THAT(text, HasSubstr("\"auto_reconnect\": false"));
  EXPECT_EQ(log_.Count("[state] State saved: VPN=true, Server=abcd1234, AutoReconnect=false"), 1);
}

TEST_F(StateFileTest, SaveTimeFollowsTheTimeZone) {
  const auto when = std::chrono::system_clock::time_point(seconds(1'768'461'055));
  struct Case {
    const char* zone;
    std::chrono::nanoseconds fraction;
    const char* text;
  };
  // Each zone prints its own offset for the same instant, and parsing the text gives back the
  // exact seconds and nanoseconds.
  const Case cases[] = {
      {"UTC", std::chrono::nanoseconds(0), "2026-01-15T07:10:55Z"},
      {"Asia/Shanghai", std::chrono::nanoseconds(500'000'000), "2026-01-15T15:10:55.5+08:00"},
      {"America/New_York", std::chrono::nanoseconds(123'456'789), "2026-01-15T02:10:55.123456789-05:00"},
  };
  for (const Case& c : cases) {
    ScopedTimeZone zone(c.zone);
    const SaveTime time = ToSaveTime(when + c.fraction);
    EXPECT_EQ(FormatSaveTime(time), c.text);
    auto parsed = ParseSaveTime(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, time);
  }
  EXPECT_EQ(FormatSaveTime(std::nullopt), "0001-01-01T00:00:00Z");
  // These all fail: an empty text, a date alone, month 13, no zone, a dot without digits, and a
  // one-digit zone hour.
  for (const char* bad : {"", "2026-01-15", "2026-13-01T00:00:00Z", "2026-01-15T07:10:55",
                          "2026-01-15T07:10:55.Z", "2026-01-15T07:10:55+8:00"}) {
    EXPECT_FALSE(ParseSaveTime(bad)) << bad;
  }
}

// Whatever the machine's zone, a saved time reads back as the same instant, also where the zone's offset
// then had seconds (local mean time before the zone was standardised).
TEST_F(StateFileTest, SaveTimeReadsBackInEveryZone) {
  auto kolkata_early = ParseSaveTime("1019-05-05T00:33:28+05:53");
  ASSERT_TRUE(kolkata_early);
  // Instants before and after the epoch, with and without fractions, including one parsed from a
  // text with a +05:53 offset.
  const SaveTime times[] = {*kolkata_early, {-3'786'825'600 + 17, 250}, {0, 0}, {1'768'461'055, 123'456'789}};
  for (const char* zone : {"UTC", "Asia/Kolkata", "Africa/Monrovia", "America/New_York", "Asia/Shanghai"}) {
    ScopedTimeZone in(zone);
    for (const SaveTime& time : times) {
      const std::string text = FormatSaveTime(time);
      auto parsed = ParseSaveTime(text);
      ASSERT_TRUE(parsed) << zone << " " << text;
      EXPECT_EQ(*parsed, time) << zone << " " << text;
    }
  }
}

TEST_F(StateFileTest, ZeroTimeReadsBackAsNeverSaved) {
  // No save time encodes as the zero time text and decodes back to none, so the whole record
  // compares equal.
  const PersistentState never_saved{true, "abcd1234", "cn_whitelist", std::nullopt, false};
  auto again = DecodeState(EncodeState(never_saved));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, never_saved);
  // The zero time in another offset is the same instant, so it also reads as never saved.
  for (const char* zero : {"0001-01-01T00:00:00Z", "0001-01-01T08:00:00+08:00"}) {
    auto decoded = DecodeState(std::string(R"({"last_save_time":")") + zero + "\"}");
    ASSERT_TRUE(decoded) << zero;
    EXPECT_EQ(decoded->LastSaveTime, std::nullopt) << zero;
  }
  // Only the exact zero instant means never saved; a time one second later is kept.
  auto one_second_later = DecodeState(R"({"last_save_time":"0001-01-01T00:00:01Z"})");
  ASSERT_TRUE(one_second_later);
  EXPECT_TRUE(one_second_later->LastSaveTime.has_value());
}

TEST_F(StateFileTest, AutoReconnectOnlyLogsTheIntent) {
  WriteState(R"({"vpn_connected":true,"server_id":"abcd1234","last_save_time":")" + SavedAgo(minutes(59)) +
             R"(","auto_reconnect":true})");
  ASSERT_TRUE(saver_.Init(dir_.path().string()));
  // The check runs on a thread of the test's own, so the test can inspect the log while the check
  // sleeps.
  std::thread check([this] { saver_.AutoReconnectIfNeeded(); });
  // Waits until the check sleeps on the fake clock; by then the intent line is logged and the
  // completion line is not.
  ASSERT_TRUE(clock_->AwaitSleepers(seconds(5)));
  EXPECT_EQ(log_.Count("[state] Auto-reconnecting to server: abcd1234 (will trigger after 5s delay)"), 1);
  EXPECT_EQ(log_.Count("[state] Auto-reconnect delay completed, ready to reconnect"), 0);
  // Advancing by the 5 s delay ends the sleep, and join waits for the completion line.
  clock_->Advance(seconds(5));
  check.join();
  EXPECT_EQ(log_.Count("[state] Auto-reconnect delay completed, ready to reconnect"), 1);
  EXPECT_TRUE(saver_.Record().AutoReconnect) << "the record is not changed";

  // Saving as connected with no server id keeps the intent but leaves no server to reconnect to.
  ASSERT_TRUE(saver_.SaveVPNState(true, "", ""));
  saver_.AutoReconnectIfNeeded();
  EXPECT_EQ(log_.Count("[state] No server ID in state, cannot auto-reconnect"), 1);
}

TEST_F(StateFileTest, TheCheckLooksAtTheIntentFiveSecondsAfterItsStartAndEndsWithItsStop) {
  WriteState(R"({"vpn_connected":true,"server_id":"abcd1234","last_save_time":")" + SavedAgo(minutes(59)) +
             R"(","auto_reconnect":true})");
  ASSERT_TRUE(saver_.Init(dir_.path().string()));
  // The first 5 s wait is in the check's own thread, before AutoReconnectIfNeeded logs anything.
  saver_.StartAutoReconnectCheck();
  ASSERT_TRUE(clock_->AwaitSleepers(seconds(5)));
  EXPECT_EQ(log_.MessagesStartingWith("[state] Auto-reconnect").size(), 0u);
  clock_->Advance(seconds(5));
  // The check now sleeps a second time, inside AutoReconnectIfNeeded.
  ASSERT_TRUE(clock_->AwaitSleepers(seconds(5)));
  EXPECT_EQ(log_.Count("[state] Auto-reconnecting to server: abcd1234 (will trigger after 5s delay)"), 1);
  // Stopping ends that second sleep, so the completion line never appears.
  saver_.StopAutoReconnectCheck();
  EXPECT_EQ(log_.Count("[state] Auto-reconnect delay completed, ready to reconnect"), 0);

  // A saver that goes ends its check the same way.
  StateSaver going(clock_);
  // going is destroyed at the end of the test while its check still sleeps; its jthread member is
  // stopped and joined then.
  going.StartAutoReconnectCheck();
  ASSERT_TRUE(clock_->AwaitSleepers(seconds(5)));
}

TEST_F(StateFileTest, TextThatIsNotUTF8IsSavedWithReplacementCharacters) {
  ASSERT_TRUE(saver_.Init(dir_.path().string()));
  // \xff is never valid in UTF-8, and \xc3 starts a two-byte sequence that the text cuts off; both
  // come out as U+FFFD.
  ASSERT_TRUE(saver_.SaveVPNState(true, "ab\xff", "rule\xc3"));
  const std::string text = FileText();
  EXPECT_THAT(text, HasSubstr("\"server_id\": \"ab\uFFFD\""));
  EXPECT_THAT(text, HasSubstr("\"rule_type\": \"rule\uFFFD\""));
}

TEST_F(StateFileTest, SavingWithoutAFolderFails) {
  // Without Init the path is empty, so the save fails after the record has been changed.
  EXPECT_FALSE(saver_.SaveVPNState(true, "abcd1234", "global"));
  EXPECT_TRUE(saver_.Record().AutoReconnect) << "the record keeps the new values";
}

}  // namespace
}  // namespace zelto::control
