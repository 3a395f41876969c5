// Reading the system log: the newest events of one provider (command get_windows_service_logs) and the scan
// of the last day's events that mention the product, which the log upload stores as the "system" log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "event_log_api.h"

namespace zelto::desktop {

// The newest events of `provider_name` in channel "Application" as XML texts, at most `max_count`, newest
// first; or the error text of a failed query. A name holding a single quote is refused before any query.
std::variant<std::vector<std::string>, std::string> query_service_event_log(
    std::string_view provider_name, std::uint32_t max_count, const evt::JournalSource& source = {});

// The scan's bounds, each checked before a channel or a batch of 10 events, so a batch under way finishes.
struct EventScanLimits {
  std::uint32_t max_total_scanned = 5000;
  std::uint32_t max_channel_scanned = 1000;
  std::uint32_t max_channel_lines = 100;
  std::int64_t max_seconds = 30;
};

// One line per event of the last 24 hours that mentions "zelto" in any letter case, each ending in a line
// feed; empty when nothing matched. Never fails.
std::string read_windows_event_log(const evt::JournalSource& source = {}, const EventScanLimits& limits = {});

// The value of an attribute in the start tag of the first element of that name, quoted with ' or ".
std::optional<std::string> xml_attribute_value(std::string_view xml, std::string_view element,
                                               std::string_view attribute);
// The trimmed text between <element> and </element>; nothing when absent or empty.
std::optional<std::string> xml_element_text(std::string_view xml, std::string_view element);

// The name of a Level element's text in a scan line: "1" Critical ... "5" Verbose, none or empty "Info",
// anything else itself.
std::string event_level_name(const std::optional<std::string>& level);

// The first `max_bytes` bytes of UTF-8 text, moved back so that no character is split.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

}  // namespace zelto::desktop
