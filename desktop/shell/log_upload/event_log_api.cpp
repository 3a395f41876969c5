/*
 * Provides the Windows event log's query calls on top of the systemd journal, so the log upload
 * can read it as it would read the event log. `EventQuery::open` checks the channel, opens the
 * journal, adds matches for the channel and provider, works out the oldest time allowed and seeks
 * to the tail. `next` then steps backwards in batches and stops at the age limit or the journal's
 * start. `read_current` turns the entry under the cursor into an `Event`, and `render_event_xml`
 * turns that into the event log's XML. Callers open first, then call `next` until it returns
 * kErrorNoMoreItems, and render each event it returns.
 */
#include "desktop/shell/log_upload/event_log_api.h"

#include <systemd/sd-journal.h>

#include <cstdio>
#include <ctime>
#include <system_error>

#include "desktop/shell/host/utf8_text.h"
#include "desktop/shell/log_upload/markup_escape.h"

namespace zelto::desktop::evt {
namespace {

// The unit the service runs as; the service manager's entries about it form the channel "System".
constexpr std::string_view kServiceUnit = "zelto.service";

// Reads one field of the current entry and drops its "NAME=" prefix. A missing field gives nullopt
// and leaves `error` as it was. Any other failure also gives nullopt but stores the positive errno
// in `error`, and a later failure overwrites it, so the caller checks `error` once after all its
// reads.
std::optional<std::string> field(sd_journal* journal, std::string_view name, int& error) {
  const void* data = nullptr;
  std::size_t length = 0;
  const int r = sd_journal_get_data(journal, std::string(name).c_str(), &data, &length);
  if (r == -ENOENT) return std::nullopt;
  if (r < 0) {
    error = -r;
    return std::nullopt;
  }
  std::string_view entry(static_cast<const char*>(data), length);
  entry.remove_prefix(std::min(entry.size(), name.size() + 1));  // "NAME="
  return to_valid_utf8(entry);
}

// Syslog priorities 0-7 as event levels: emergency, alert, critical -> 1 Critical; error -> 2; warning -> 3;
// notice, informational -> 4 Information; debug -> 5 Verbose.
std::optional<int> level_of_priority(const std::optional<std::string>& priority) {
  // Only one digit from 0 to 7 gives a level. For example "3" maps through kLevels[3] to 2
  // (Error), while "", "8" and "12" give no level.
  if (!priority || priority->size() != 1 || (*priority)[0] < '0' || (*priority)[0] > '7') return std::nullopt;
  static constexpr int kLevels[] = {1, 1, 1, 2, 3, 4, 4, 5};
  return kLevels[(*priority)[0] - '0'];
}

// Markup characters are escaped as the event log renders them: in element text only & < >, in attribute
// values the quotes as well. Quotes in a message stay, so the log upload's masking still finds JSON members.
// "2025-03-07T14:05:09.1234560Z": UTC with seven fractional digits.
std::string system_time(std::uint64_t realtime_usec) {
  const auto seconds = static_cast<std::time_t>(realtime_usec / 1'000'000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  // Six microsecond digits plus a literal 0 make the seven fractional digits. A remainder of
  // 123456 µs prints as ".1234560Z".
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06u0Z", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<unsigned>(realtime_usec % 1'000'000));
  return text;
}

}  // namespace

EvtError error_from_code(int code) {
  return {code, std::generic_category().message(code)};
}

std::uint32_t hresult(int code) {
  // Only the code's low 16 bits are kept. Code 2 gives 0x80070002 and 15007 (0x3A9F) gives
  // 0x80073A9F.
  return 0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu);
}

std::string hresult_hex(int code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", hresult(code));
  return text;
}

EventQuery::~EventQuery() {
  sd_journal_close(journal_);
}

std::variant<std::unique_ptr<EventQuery>, EvtError> EventQuery::open(const JournalSource& source,
                                                                     std::string_view channel,
                                                                     const EventFilter& filter) {
  // The channel is checked before the journal is opened, so an unknown channel never opens a
  // journal handle.
  if (channel != "Application" && channel != "System") {
    return EvtError{kErrorChannelNotFound, "The specified channel could not be found."};
  }
  sd_journal* journal = nullptr;
  const int r = source.directory ? sd_journal_open_directory(&journal, source.directory->c_str(), 0)
                                 : sd_journal_open(&journal, SD_JOURNAL_LOCAL_ONLY);
  if (r < 0) return error_from_code(-r);
  // The query owns the handle from this point, so each early return below closes the journal
  // through the destructor.
  std::unique_ptr<EventQuery> query(new EventQuery(journal, std::string(channel), std::nullopt));

  std::vector<std::string> matches;
  // Matches on different fields must all hold. "System" therefore keeps only entries that come
  // from process 1 and name the unit, and a provider filter narrows either channel further.
  if (channel == "System") {
    matches.push_back("_PID=1");
    matches.push_back("UNIT=" + std::string(kServiceUnit));
  }
  if (filter.provider) matches.push_back("SYSLOG_IDENTIFIER=" + *filter.provider);
  for (const auto& match : matches) {
    if (const int m = sd_journal_add_match(journal, match.data(), match.size()); m < 0) {
      return error_from_code(-m);
    }
  }
  if (filter.max_age) {
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const auto age = std::chrono::duration_cast<std::chrono::microseconds>(*filter.max_age).count();
    // With a max_age of 24 h, the limit is now minus 86,400,000,000 µs. It is clamped at 0 so an
    // age longer than the epoch cannot wrap around when cast to unsigned.
    query->oldest_usec_ = static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - age));
  }
  // Starting at the tail lets each `sd_journal_previous` in `next` step from the newest entry
  // towards the oldest.
  if (const int s = sd_journal_seek_tail(journal); s < 0) return error_from_code(-s);
  return query;
}

Event EventQuery::read_current() {
  Event event;
  event.channel = channel_;
  int error = 0;
  event.provider = field(journal_, "SYSLOG_IDENTIFIER", error);
  event.level = level_of_priority(field(journal_, "PRIORITY", error));
  event.message = field(journal_, "MESSAGE", error);
  // A `_PID` that `stol` cannot parse leaves process_id empty and does not mark the event
  // unreadable.
  if (auto pid = field(journal_, "_PID", error)) {
    try {
      event.process_id = static_cast<pid_t>(std::stol(*pid));
    } catch (const std::exception&) {
    }
  }
  if (const int r = sd_journal_get_realtime_usec(journal_, &event.realtime_usec); r < 0) error = -r;
  // A failed read of any field or of the time stamp marks the whole event, and `render_event_xml`
  // later returns that error in place of XML.
  if (error != 0) event.unreadable = error_from_code(error);
  return event;
}

std::variant<std::vector<Event>, EvtError> EventQuery::next(std::size_t wanted) {
  std::vector<Event> events;
  // With `wanted` of 0 the loop never runs. The call returns an empty vector, not an error, and
  // the cursor does not move.
  while (events.size() < wanted && !exhausted_) {
    const int r = sd_journal_previous(journal_);
    if (r < 0) return error_from_code(-r);
    if (r == 0) {
      exhausted_ = true;
      break;
    }
    if (oldest_usec_) {
      std::uint64_t usec = 0;
      // Entries run newest first: the first one older than the limit ends the set.
      if (sd_journal_get_realtime_usec(journal_, &usec) >= 0 && usec < *oldest_usec_) {
        exhausted_ = true;
        break;
      }
    }
    events.push_back(read_current());
  }
  // Only an empty batch after exhaustion reports no more items. A last batch that is short still
  // comes back as events, and the following call returns the error.
  if (events.empty() && exhausted_) return EvtError{kErrorNoMoreItems, "No more data is available."};
  return events;
}

std::variant<std::string, EvtError> render_event_xml(const Event& event) {
  if (event.unreadable) return *event.unreadable;
  std::string xml = "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>";
  // Attribute values use the quote-escaping form because the attribute is written in single
  // quotes. A missing identifier gives an empty Provider element with no Name.
  xml += event.provider ? "<Provider Name='" + escape_markup(*event.provider, true) + "'/>" : "<Provider/>";
  // Journal entries carry no event ID, so each event renders as 0.
  xml += "<EventID>0</EventID>";
  if (event.level) xml += "<Level>" + std::to_string(*event.level) + "</Level>";
  xml += "<TimeCreated SystemTime='" + system_time(event.realtime_usec) + "'/>";
  if (event.process_id) xml += "<Execution ProcessID='" + std::to_string(*event.process_id) + "'/>";
  xml += "<Channel>" + escape_markup(event.channel, false) + "</Channel></System>";
  xml +=
      "<EventData><Data>" + escape_markup(event.message.value_or(""), false) + "</Data></EventData></Event>";
  return xml;
}

}  // namespace zelto::desktop::evt
