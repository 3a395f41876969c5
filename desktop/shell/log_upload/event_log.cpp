/*
 * Reads Windows event logs through the evt wrapper in two ways. query_service_event_log renders up
 * to max_count events of one provider from the Application channel, fetched in batches of at most
 * 10. read_windows_event_log scans the last day of the Application and System channels and renders
 * each event as XML. It keeps those that mention zelto in any letter case, one event_scan_line per
 * match. It stops when the channels run out or a limit on scanned events, matched lines or elapsed
 * seconds is reached. Both log each step with a [WinEvtLog] prefix.
 */
#include "desktop/shell/log_upload/event_log.h"

#include <array>
#include <chrono>

#include "desktop/shell/host/log.h"
#include "desktop/shell/log_upload/event_xml.h"

namespace zelto::desktop {
namespace {

using Clock = std::chrono::steady_clock;

struct EventLogChannel {
  std::string_view name;
  std::string_view query;  // the filter as the event log writes it; `filter` is what the journal applies
  evt::EventFilter filter;
};

// One day in milliseconds, the same 86400000 the channel queries name.
constexpr std::chrono::milliseconds kOneDay{86400000};
constexpr std::size_t kScanBatch = 10;
constexpr std::size_t kQueryBatch = 10;

// Built once, on first call, and shared by every scan.
const std::array<EventLogChannel, 2>& channels() {
  // Each filter's second member is the one-day window, the same span as its query text.
  static const std::array<EventLogChannel, 2> table = {{
      {"Application", "*[System[TimeCreated[timediff(@SystemTime) <= 86400000]]]", {std::nullopt, kOneDay}},
      {"System",
       "*[System[Provider[@Name='Service Control Manager'] and TimeCreated[timediff(@SystemTime) <= "
       "86400000]]]",
       {std::nullopt, kOneDay}},
  }};
  return table;
}

// "error=<message> (0x8007....), code=HRESULT(0x8007....)"
std::string describe(const evt::EvtError& error) {
  const std::string hr = evt::hresult_hex(error.code);
  return "error=" + error.message + " (" + hr + "), code=HRESULT(" + hr + ")";
}

void scan_log(LogLevel level, const std::string& message) {
  // Writes at the given level, under the log-upload target, with every message prefixed.
  process_logger().write(level, target::kLogUpload, "[WinEvtLog] " + message);
}

// Only ASCII letters can lower-case into the letters of "zelto", so an ASCII lower-casing finds the same
// events as a full Unicode one.
bool mentions_product(std::string_view xml) {
  static constexpr std::string_view kWord = "zelto";
  // Texts shorter than the word cannot match; the loop condition also keeps i + k inside the text.
  if (xml.size() < kWord.size()) return false;
  for (std::size_t i = 0; i + kWord.size() <= xml.size(); ++i) {
    std::size_t k = 0;
    while (k < kWord.size()) {
      char c = xml[i + k];
      // Lower-cases only A..Z, so "ZELTO", "Zelto" and "zElTo" all match while other bytes compare
      // as they are.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kWord[k]) break;
      ++k;
    }
    if (k == kWord.size()) return true;
  }
  return false;
}

// Totals across channels. total_scanned and total_matches are added when a channel ends, and
// render_failures as each failure happens.
struct ScanCounters {
  std::uint32_t total_scanned = 0;
  std::uint32_t total_matches = 0;
  std::uint32_t render_failures = 0;
};

struct ChannelCounters {
  std::uint32_t scanned = 0;
  std::uint32_t matches = 0;
  std::uint32_t batches = 0;
};

void process_event(const evt::Event& event, std::string_view channel, ScanCounters& totals,
                   ChannelCounters& counters, std::string& result) {
  // An event that fails to render is skipped, but the caller has already counted it as scanned.
  auto rendered = evt::render_event_xml(event);
  if (auto* error = std::get_if<evt::EvtError>(&rendered)) {
    scan_log(LogLevel::Warn, "EvtRender failed: " + describe(*error) + ", buffer_size=0");
    ++totals.render_failures;
    return;
  }
  const std::string& xml = std::get<std::string>(rendered);
  if (!mentions_product(xml)) return;
  ++counters.matches;
  // Each match adds exactly one line, so counters.matches is also the channel's line count.
  result += event_scan_line(channel, xml);
}

}  // namespace

// The vector holds the rendered events, possibly none; the string alternative carries an error
// text.
std::variant<std::vector<std::string>, std::string> query_service_event_log(
    std::string_view provider_name, std::uint32_t max_count, const evt::JournalSource& source) {
  const std::string provider(provider_name);
  log_info(target::kMain, "[WinEvtLog] Querying events for provider '" + provider +
                              "', max_count=" + std::to_string(max_count));
  if (provider.find('\'') != std::string::npos) {
    return "Invalid provider name: " + provider + " (a single quote is not allowed)";
  }
  auto opened = evt::EventQuery::open(source, "Application", {provider, std::nullopt});
  if (auto* error = std::get_if<evt::EvtError>(&opened)) {
    // A missing log file or channel means there are no events: an empty list, not an error.
    if (error->code == evt::kErrorFileNotFound || error->code == evt::kErrorChannelNotFound) {
      log_info(target::kMain, "[WinEvtLog] No events found for provider '" + provider + "'");
      return std::vector<std::string>{};
    }
    log_warn(target::kMain, "[WinEvtLog] EvtQuery failed: " + describe(*error));
    const std::string hr = evt::hresult_hex(error->code);
    return "Failed to query event log: " + error->message + " (" + hr +
           ") (code: " + std::to_string(static_cast<std::int32_t>(evt::hresult(error->code))) + ")";
  }
  auto& query = *std::get<std::unique_ptr<evt::EventQuery>>(opened);
  std::vector<std::string> texts;
  // With max_count 0 nothing is read and the list is empty.
  while (texts.size() < max_count) {
    // Each request asks for no more than remains: with max_count 25 the batches are 10, 10 and 5.
    auto batch = query.next(std::min<std::size_t>(max_count - texts.size(), kQueryBatch));
    auto* events = std::get_if<std::vector<evt::Event>>(&batch);
    // An error or an empty batch ends the query quietly, returning what was gathered.
    if (events == nullptr || events->empty()) break;
    for (const auto& event : *events) {
      auto rendered = evt::render_event_xml(event);
      // Events that fail to render are dropped without counting, so the loop asks for more to make
      // up max_count.
      if (auto* xml = std::get_if<std::string>(&rendered)) texts.push_back(std::move(*xml));
    }
  }
  log_info(target::kMain, "[WinEvtLog] Query completed: retrieved " + std::to_string(texts.size()) +
                              " events for provider '" + provider + "'");
  return texts;
}

std::string read_windows_event_log(const evt::JournalSource& source, const EventScanLimits& limits) {
  scan_log(LogLevel::Info, "Starting Windows Event Log read using native Evt* API");
  const Clock::time_point started = Clock::now();
  // Whole seconds since started, rounded down.
  const auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  };
  ScanCounters totals;
  std::string result;

  for (const auto& channel : channels()) {
    const std::string name(channel.name);
    // total_scanned covers finished channels only, so this check stops before a channel is opened
    // once they reach the limit.
    if (totals.total_scanned >= limits.max_total_scanned) {
      scan_log(LogLevel::Info, "Reached max total events scanned limit (" +
                                   std::to_string(limits.max_total_scanned) + "), stopping");
      break;
    }
    if (elapsed() >= limits.max_seconds) {
      scan_log(LogLevel::Info,
               "Reached max duration (" + std::to_string(limits.max_seconds) + "s), stopping");
      break;
    }
    scan_log(LogLevel::Info, "Querying channel '" + name + "' with query: " + std::string(channel.query));
    scan_log(LogLevel::Debug, "Calling EvtQuery for channel '" + name + "'");
    // A channel that fails to open is logged and skipped; the next one is still scanned.
    auto opened = evt::EventQuery::open(source, channel.name, channel.filter);
    if (auto* error = std::get_if<evt::EvtError>(&opened)) {
      scan_log(LogLevel::Warn, "EvtQuery failed for channel '" + name + "': " + describe(*error));
      continue;
    }
    auto& query = std::get<std::unique_ptr<evt::EventQuery>>(opened);
    scan_log(LogLevel::Info, "EvtQuery succeeded for channel '" + name + "', handle=" +
                                 std::to_string(reinterpret_cast<std::uintptr_t>(query.get())));
    ChannelCounters counters;
    while (true) {
      if (counters.matches >= limits.max_channel_lines) break;  // one line per match
      // Adds the current channel's count, which joins the totals only when the channel ends.
      if (counters.scanned + totals.total_scanned >= limits.max_total_scanned) {
        scan_log(LogLevel::Info, "Reached max total events limit during scan, breaking");
        break;
      }
      // Limits are checked before each batch of up to 10, so a scan can overshoot: with
      // max_channel_scanned 25 it stops at 30.
      if (counters.scanned >= limits.max_channel_scanned) {
        scan_log(LogLevel::Info, "Reached max events per channel limit (" +
                                     std::to_string(limits.max_channel_scanned) + "), breaking");
        break;
      }
      if (elapsed() >= limits.max_seconds) {
        scan_log(LogLevel::Info, "Reached max duration during scan, breaking");
        break;
      }
      const std::uint32_t batch_number = ++counters.batches;
      scan_log(LogLevel::Debug,
               "Calling EvtNext batch #" + std::to_string(batch_number) + " for channel '" + name + "'");
      auto batch = query->next(kScanBatch);
      auto* events = std::get_if<std::vector<evt::Event>>(&batch);
      scan_log(LogLevel::Debug, "EvtNext batch #" + std::to_string(batch_number) +
                                    " returned, success=" + (events ? "true" : "false") +
                                    ", returned=" + std::to_string(events ? events->size() : 0));
      // kErrorNoMoreItems is the normal end of a channel, and any other error is logged as a
      // warning. Both end the channel's scan, keeping what it found so far.
      if (auto* error = std::get_if<evt::EvtError>(&batch)) {
        if (error->code == evt::kErrorNoMoreItems) {
          scan_log(LogLevel::Debug, "EvtNext: no more events in channel '" + name + "'");
        } else {
          scan_log(LogLevel::Warn, "EvtNext failed for channel '" + name + "': " + describe(*error));
        }
        break;
      }
      if (events->empty()) {
        scan_log(LogLevel::Debug, "EvtNext returned 0 events for channel '" + name + "'");
        break;
      }
      // A progress line every 50 batches, about 500 events.
      if (batch_number % 50 == 0) {
        scan_log(LogLevel::Info,
                 "Progress: channel='" + name + "', batches=" + std::to_string(counters.batches) +
                     ", scanned=" + std::to_string(counters.scanned) + ", zelto_found=" +
                     std::to_string(counters.matches) + ", elapsed=" + std::to_string(elapsed()) + "s");
      }
      for (const auto& event : *events) {
        ++counters.scanned;
        process_event(event, channel.name, totals, counters, result);
      }
    }
    scan_log(LogLevel::Info, "Channel '" + name + "' summary: scanned=" + std::to_string(counters.scanned) +
                                 ", zelto_matches=" + std::to_string(counters.matches) +
                                 ", batches=" + std::to_string(counters.batches));
    // Added only now, which is why the checks above add counters.scanned themselves.
    totals.total_scanned += counters.scanned;
    totals.total_matches += counters.matches;
  }

  scan_log(LogLevel::Info, "Completed: total_scanned=" + std::to_string(totals.total_scanned) +
                               ", zelto_matches=" + std::to_string(totals.total_matches) +
                               ", render_failures=" + std::to_string(totals.render_failures) +
                               ", result_bytes=" + std::to_string(result.size()) +
                               ", elapsed=" + std::to_string(elapsed()) + "s");
  if (!result.empty()) {
    scan_log(LogLevel::Info, "Read " + std::to_string(result.size()) + " bytes of Windows Event Log entries");
  } else {
    scan_log(LogLevel::Info, "No zelto-related Windows Event Log entries found");
  }
  // One line per matching event across both channels; empty when none matched.
  return result;
}

}  // namespace zelto::desktop
