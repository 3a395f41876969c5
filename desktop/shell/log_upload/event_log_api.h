// The Windows event log's query interface (EvtQuery, EvtNext, EvtRender) as the shell uses it, backed by
// the systemd journal:
// - channel "Application": every journal entry; channel "System": the service manager's entries about the
//   service's unit "zelto.service"; any other channel does not exist (error 15007);
// - an event's provider is the entry's syslog identifier, its level comes from the syslog priority, its time
//   is the entry's wall-clock time stamp and its message text is the entry's message;
// - a result set runs newest first, as queries in reverse direction do.
// Errors carry system error codes; errno values stand in for the system's own (2 is "file not found" on
// both).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sd_journal;

namespace zelto::desktop::evt {

inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorNoMoreItems = 259;
inline constexpr int kErrorChannelNotFound = 15007;

struct EvtError {
  int code = 0;
  std::string message;  // the system's text for the code
};
EvtError error_from_code(int code);
// The code's HRESULT form: 0x8007 followed by the code's four hexadecimal digits.
std::uint32_t hresult(int code);
// "0x80070002", upper-case digits.
std::string hresult_hex(int code);

// Where the journal is read: the machine's own journal, or the journal files of one folder.
struct JournalSource {
  std::optional<std::filesystem::path> directory;
};

// What a query keeps of its channel.
struct EventFilter {
  std::optional<std::string> provider;               // only events of this provider
  std::optional<std::chrono::milliseconds> max_age;  // only events created within this time
};

// One event of a result set, read when it was fetched.
struct Event {
  std::string channel;
  std::optional<std::string> provider;
  std::optional<int> level;         // 1 Critical ... 5 Verbose
  std::uint64_t realtime_usec = 0;  // creation time, microseconds since 1970 (UTC)
  std::optional<pid_t> process_id;
  std::optional<std::string> message;
  std::optional<EvtError> unreadable;  // the entry could not be read: rendering fails with this
};

// A query's result set (EvtQuery), newest event first.
class EventQuery {
 public:
  ~EventQuery();
  EventQuery(const EventQuery&) = delete;
  EventQuery& operator=(const EventQuery&) = delete;

  static std::variant<std::unique_ptr<EventQuery>, EvtError> open(const JournalSource& source,
                                                                  std::string_view channel,
                                                                  const EventFilter& filter);

  // EvtNext: up to `wanted` further events; the error kErrorNoMoreItems once the set is exhausted.
  std::variant<std::vector<Event>, EvtError> next(std::size_t wanted);

 private:
  EventQuery(sd_journal* journal, std::string channel, std::optional<std::uint64_t> oldest_usec)
      : journal_(journal), channel_(std::move(channel)), oldest_usec_(oldest_usec) {}
  Event read_current();

  sd_journal* journal_;
  std::string channel_;
  std::optional<std::uint64_t> oldest_usec_;
  bool exhausted_ = false;
};

// EvtRender with EvtRenderEventXml: the event as the event log's XML text, or the failure.
std::variant<std::string, EvtError> render_event_xml(const Event& event);

}  // namespace zelto::desktop::evt
