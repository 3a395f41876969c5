// Reading the system log: the newest events of one provider (command get_windows_service_logs) and the scan
// of the last day's events that mention the product, which the log upload stores as the "system" log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "desktop/shell/log_upload/event_log_api.h"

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

}  // namespace zelto::desktop
