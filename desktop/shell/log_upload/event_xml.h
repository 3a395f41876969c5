// The events of the system log as XML texts (event_log_api.h renders them), the values read from them, and
// the one line the log upload's "system" log keeps of each.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelto::desktop {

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

// The line of one event, ending in a line feed: "[time] [channel] [level] [provider] EventID=<id> <text>",
// the text cut to 200 bytes. Control characters of every value are escaped, so one event is always one line.
std::string event_scan_line(std::string_view channel, std::string_view xml);

}  // namespace zelto::desktop
