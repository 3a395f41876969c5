/*
 * Tests the event log readers against real journal files that systemd's journal-remote writes into
 * temporary folders from export records with chosen time stamps. One test drives
 * `query_service_event_log` for the provider query, and several drive `read_windows_event_log` for
 * the day scan. The scan limits are checked by pointing the process logger at a file and searching
 * its records. The last tests exercise the XML readers, level names, the UTF-8 cut and
 * `event_scan_line` directly on events built in memory.
 */
#include "desktop/shell/log_upload/event_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "desktop/shell/host/log.h"
#include "desktop/shell/log_upload/event_xml.h"

namespace zelto::desktop {
namespace {

namespace fs = std::filesystem;
using Fields = std::map<std::string, std::string>;

std::uint64_t now_usec() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Journal files written by systemd's own journal-remote from export records, with the time stamps given.
class JournalFixture {
 public:
  // Each fixture first empties its own folder, so entries left by an earlier run cannot join the
  // journal.
  explicit JournalFixture(const std::string& name)
      : dir_(fs::path(::testing::TempDir()) / ("journal-" + name)) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // Entries are written in the order added, which must be oldest first.
  void add(std::uint64_t realtime_usec, const Fields& fields) {
    export_ += "__REALTIME_TIMESTAMP=" + std::to_string(realtime_usec) + "\n";
    // Every entry gets a fresh, rising monotonic stamp and the same boot ID. The wall-clock stamp
    // passed in is the only one the code under test reads.
    export_ += "__MONOTONIC_TIMESTAMP=" + std::to_string(++monotonic_) + "\n";
    export_ += "_BOOT_ID=0123456789abcdef0123456789abcdef\n";
    for (const auto& [name, value] : fields) {
      // Binary field form: any bytes, line feeds included.
      export_ += name + "\n";
      const std::uint64_t size = value.size();
      // The value's length goes in as 8 bytes, least significant first, as the export format's
      // binary form requires.
      for (int i = 0; i < 8; ++i) export_.push_back(static_cast<char>((size >> (8 * i)) & 0xff));
      export_ += value + "\n";
    }
    // A blank line ends the entry.
    export_ += "\n";
  }
  evt::JournalSource write() {
    const fs::path input = dir_ / "entries.export";
    std::ofstream(input, std::ios::binary) << export_;
    // journal-remote reads the export text from standard input and writes one journal file into
    // the fixture's folder. The source returned points the readers at that folder.
    const std::string command = std::string(ZELTO_JOURNAL_REMOTE) + " -o " +
                                (dir_ / "fixture.journal").string() + " - < " + input.string() +
                                " 2>/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(input);
    return {dir_};
  }

 private:
  fs::path dir_;
  std::string export_;
  std::uint64_t monotonic_ = 0;
};

// Builds the expected time text independently of the code under test: strftime for the date and
// time, then six microsecond digits and a trailing 0.
std::string system_time(std::uint64_t usec) {
  const auto seconds = static_cast<std::time_t>(usec / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char fraction[16];
  std::snprintf(fraction, sizeof fraction, ".%06u0Z", static_cast<unsigned>(usec % 1'000'000));
  return std::string(text) + fraction;
}

constexpr std::uint64_t kSecond = 1'000'000;
constexpr std::uint64_t kHour = 3600 * kSecond;

TEST(EventLogTest, QueryAnswersTheNewestEventsOfOneProvider) {
  JournalFixture journal("query");
  // The entries are five days old, which the scan's 24-hour bound would drop, so any entry the
  // query returns shows that the query applies no age limit.
  const std::uint64_t base = now_usec() - 5 * 24 * kHour;  // the command has no age limit
  for (int i = 0; i < 30; ++i) {
    journal.add(base + i * kSecond,
                {{"SYSLOG_IDENTIFIER", "zelto"}, {"MESSAGE", "entry " + std::to_string(i)}});
    // Entries of "zelto-other" at i = 0, 6, 12, 18 and 24 sit 1 µs after a matching entry. They
    // must never appear, because the provider match is on the whole identifier.
    if (i % 6 == 0)
      journal.add(base + i * kSecond + 1, {{"SYSLOG_IDENTIFIER", "zelto-other"}, {"MESSAGE", "x"}});
  }
  const evt::JournalSource source = journal.write();

  auto none = query_service_event_log("zelto", 0, source);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(none));
  EXPECT_TRUE(std::get<std::vector<std::string>>(none).empty());

  auto answer = query_service_event_log("zelto", 25, source);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(answer));
  const auto& texts = std::get<std::vector<std::string>>(answer);
  ASSERT_EQ(texts.size(), 25u);
  for (std::size_t k = 0; k < texts.size(); ++k) {
    // Newest first: the k-th text is entry 29 − k, so 25 texts run from entry 29 down to entry 5.
    EXPECT_EQ(xml_element_text(texts[k], "Data"), "entry " + std::to_string(29 - k));
    EXPECT_EQ(xml_attribute_value(texts[k], "Provider", "Name"), "zelto");
  }
  // Asking for 100 gives every one of the 30 matching entries and none of the 5 others.
  EXPECT_EQ(std::get<std::vector<std::string>>(query_service_event_log("zelto", 100, source)).size(), 30u);
  EXPECT_TRUE(std::get<std::vector<std::string>>(query_service_event_log("nobody", 5, source)).empty());
  // A journal folder that does not exist is expected to give an empty list, not an error text.
  EXPECT_TRUE(
      std::get<std::vector<std::string>>(query_service_event_log("zelto", 5, {fs::path("/nonexistent/j")}))
          .empty());
  // A provider name holding a single quote must come back as the error alternative.
  EXPECT_TRUE(std::holds_alternative<std::string>(query_service_event_log("x' or '1'='1", 5, source)));
}

TEST(EventLogTest, ScanLinesOfTheLastDayThatMentionTheProduct) {
  JournalFixture journal("scan");
  const std::uint64_t now = now_usec();
  // t1 carries 123456 µs so the seven-digit fraction is checked with non-zero digits.
  const std::uint64_t t1 = now - 3 * kHour + 123456, t2 = now - 2 * kHour, t3 = now - kHour,
                      t4 = now - 60 * kSecond;
  // 199 ASCII bytes, then a two-byte character across the 200-byte cut.
  const std::string long_text = std::string(199, 'a') + "\xc3\xa9" + std::string(50, 'b');
  // Priority 3 maps to level 2, printed as "Error". This entry is 25 hours old and falls outside
  // the scan's day.
  journal.add(now - 25 * kHour, {{"SYSLOG_IDENTIFIER", "zelto"}, {"PRIORITY", "3"}, {"MESSAGE", "too old"}});
  journal.add(t1, {{"SYSLOG_IDENTIFIER", "zelto"}, {"PRIORITY", "3"}, {"MESSAGE", long_text}});
  // This entry matches both the "Application" channel and the "System" match set (process 1 and
  // unit "zelto.service"), so it shows up once in each.
  journal.add(t2, {{"SYSLOG_IDENTIFIER", "systemd"},
                   {"_PID", "1"},
                   {"UNIT", "zelto.service"},
                   {"PRIORITY", "6"},
                   {"MESSAGE", "Started zelto.service - Zelto Service."}});
  // The kernel entry never mentions the product and gives no line.
  journal.add(t3, {{"SYSLOG_IDENTIFIER", "kernel"}, {"PRIORITY", "6"}, {"MESSAGE", "nothing of ours"}});
  // This entry has _PID 1 but no UNIT, so it stays out of "System". It has no PRIORITY, so its
  // line shows "Info". It matches "zelto" only because the match ignores case, and its markup
  // stays escaped in the line.
  journal.add(t4, {{"SYSLOG_IDENTIFIER", "sshd"}, {"_PID", "1"}, {"MESSAGE", "ZELTO <tag> in capitals"}});

  // A journal that cannot be opened gives an empty scan, not a failure.
  EXPECT_EQ(read_windows_event_log({fs::path("/nonexistent/journal")}), "");
  // Expected order: all "Application" lines newest first (t4, t2, t1), then "System". The long
  // message is cut to its 199 ASCII bytes because the 200-byte cut would fall inside the two-byte
  // character.
  EXPECT_EQ(read_windows_event_log(journal.write()),
            "[" + system_time(t4) +
                "] [Application] [Info] [sshd] EventID=0 ZELTO &lt;tag&gt; in capitals\n" + "[" +
                system_time(t2) +
                "] [Application] [Information] [systemd] EventID=0 Started zelto.service - Zelto Service.\n" +
                "[" + system_time(t1) + "] [Application] [Error] [zelto] EventID=0 " + std::string(199, 'a') +
                "\n" + "[" + system_time(t2) +
                "] [System] [Information] [systemd] EventID=0 Started zelto.service - Zelto Service.\n");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The scan's records go to a file the test reads back.
fs::path capture_log(const std::string& name) {
  // Any file from an earlier run is removed first, so the checks below only see this run's
  // records. The test expects `open` to answer an empty string.
  const fs::path file = fs::path(::testing::TempDir()) / (name + ".log");
  fs::remove(file);
  EXPECT_EQ(process_logger().open({LogLevel::Debug, false, {file}, 50'000'000}), "");
  return file;
}

TEST(EventLogTest, ScanLimits) {
  const std::uint64_t start = now_usec() - 12 * kHour;
  // Newest first: 5 events of others, then ours; lines stop once a batch has taken them to 100 or more.
  JournalFixture lines("lines");
  for (int i = 0; i < 300; ++i)
    lines.add(start + i * kSecond, {{"SYSLOG_IDENTIFIER", "zelto"}, {"MESSAGE", "m"}});
  for (int i = 0; i < 5; ++i)
    lines.add(start + kHour + i, {{"SYSLOG_IDENTIFIER", "other"}, {"MESSAGE", "m"}});
  std::string text = read_windows_event_log(lines.write());
  // Lines are checked before each batch of 10. The first batch holds the 5 others and 5 of ours,
  // giving 5 lines. Each later batch adds 10, so the 11th batch brings the count from 95 to 105
  // and the scan stops there.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 105);

  // 1005 events of others: a channel scans 1000 of them.
  JournalFixture many("many");
  for (int i = 0; i < 1005; ++i)
    many.add(start + i * kSecond, {{"SYSLOG_IDENTIFIER", "other"}, {"MESSAGE", "m"}});
  const evt::JournalSource source = many.write();
  fs::path log = capture_log("scan-channel-limit");
  // 100 batches of 10 reach the per-channel bound of 1000, leaving 5 events unread. None of them
  // match, so the result is empty.
  EXPECT_EQ(read_windows_event_log(source), "");
  std::string records = read_file(log);
  EXPECT_NE(records.find("[WinEvtLog] Reached max events per channel limit (1000), breaking"),
            std::string::npos);
  EXPECT_NE(
      records.find("[WinEvtLog] Channel 'Application' summary: scanned=1000, zelto_matches=0, batches=100"),
      std::string::npos);
  EXPECT_NE(records.find("[WinEvtLog] No zelto-related Windows Event Log entries found"), std::string::npos);

  // The total bound, tested before each batch and each channel.
  log = capture_log("scan-total-limit");
  EventScanLimits limits;
  // The total bound of 15 is checked before each batch. After 0 and 10 events a batch runs; at 20
  // the scan stops. The same check before the next channel keeps "System" from being queried at
  // all.
  limits.max_total_scanned = 15;
  EXPECT_EQ(read_windows_event_log(source, limits), "");
  records = read_file(log);
  EXPECT_NE(records.find("[WinEvtLog] Reached max total events limit during scan, breaking"),
            std::string::npos);
  EXPECT_NE(records.find("[WinEvtLog] Channel 'Application' summary: scanned=20, zelto_matches=0, batches=2"),
            std::string::npos);
  EXPECT_NE(records.find("[WinEvtLog] Reached max total events scanned limit (15), stopping"),
            std::string::npos);
  EXPECT_EQ(records.find("Querying channel 'System'"), std::string::npos);
}

TEST(EventLogTest, XmlReaders) {
  const std::string xml =
      "<Event><System><Provider Name='Zelto Service' Guid='{1}'/><EventID Qualifiers='16384'>7036</EventID>"
      "<Level>0</Level><TimeCreated SystemTime=\"2025-03-07T14:05:09.1Z\"/><Keywords>  </Keywords></System>"
      "<EventData><Data>  text  </Data></EventData></Event>";
  EXPECT_EQ(xml_attribute_value(xml, "Provider", "Name"), "Zelto Service");
  EXPECT_EQ(xml_attribute_value(xml, "TimeCreated", "SystemTime"), "2025-03-07T14:05:09.1Z");
  EXPECT_EQ(xml_attribute_value(xml, "Provider", "Missing"), std::nullopt);
  EXPECT_EQ(xml_attribute_value(xml, "Absent", "Name"), std::nullopt);
  // `xml_element_text` only finds an opening tag written without attributes, so this element gives
  // nothing.
  EXPECT_EQ(xml_element_text(xml, "EventID"), std::nullopt);   // written with an attribute
  EXPECT_EQ(xml_element_text(xml, "Keywords"), std::nullopt);  // blank
  EXPECT_EQ(xml_element_text(xml, "Data"), "text");
  EXPECT_EQ(xml_element_text(xml, "Level"), "0");
}

TEST(EventLogTest, LevelNamesAndCuts) {
  const std::pair<std::optional<std::string>, std::string> levels[] = {
      {"1", "Critical"},      {"2", "Error"}, {"3", "Warning"}, {"4", "Information"}, {"5", "Verbose"},
      {std::nullopt, "Info"}, {"", "Info"},   {"0", "0"},       {"12", "12"}};
  for (const auto& [text, name] : levels) EXPECT_EQ(event_level_name(text), name) << text.value_or("(none)");
  EXPECT_EQ(cut_at_char_boundary("abc", 200), "abc");
  // The byte at index 4 and the one before it are continuation bytes, so the cut backs up to 2 and
  // the whole character is dropped.
  EXPECT_EQ(cut_at_char_boundary("ab\xe6\x97\xa5", 4), "ab");  // a three-byte character
  // Here the byte at the cut is 'x', so the whole three-byte character fits within 5 bytes and is
  // kept.
  EXPECT_EQ(cut_at_char_boundary("ab\xe6\x97\xa5x", 5), "ab\xe6\x97\xa5");
}

// A local process writes its message and its identifier; neither may add a line of its own to the upload.
TEST(EventLogTest, OneEventIsOneScanLine) {
  const std::string forged = "[2025-03-07T14:05:09Z] [System] [Critical] [kernel] EventID=41 zelto";
  struct Case {
    std::optional<std::string> provider;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"zelto", "started\n" + forged,
       "[1970-01-01T00:00:00.0000000Z] [Application] [Error] [zelto] EventID=0 started\\n" + forged + "\n"},
      {"zelto\n" + forged, "x\r\ty\x01\x7f",
       "[1970-01-01T00:00:00.0000000Z] [Application] [Error] [zelto\\n" + forged +
           "] EventID=0 x\\r\\ty\\x01\\x7f\n"},
      // Cut to 200 bytes first, then escaped: the escapes are never cut apart.
      {"zelto", std::string(199, 'a') + "\n\nb",
       "[1970-01-01T00:00:00.0000000Z] [Application] [Error] [zelto] EventID=0 " + std::string(199, 'a') +
           "\\n\n"},
  };
  for (const Case& c : cases) {
    // Time 0 prints as the epoch with seven zero digits, and level 2 prints as "Error". Each case
    // checks that line feeds and other control bytes in the message or provider come out as
    // escapes, so the result is one line.
    const evt::Event event{"Application", c.provider, 2, 0, std::nullopt, c.message, std::nullopt};
    const auto xml = evt::render_event_xml(event);
    ASSERT_TRUE(std::holds_alternative<std::string>(xml));
    EXPECT_EQ(event_scan_line("Application", std::get<std::string>(xml)), c.line);
  }
}

}  // namespace
}  // namespace zelto::desktop
