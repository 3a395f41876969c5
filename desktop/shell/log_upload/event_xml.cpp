/*
 * Turns one event's XML text, as `render_event_xml` produces it, into a single text line for the
 * log scan. Two small readers pull an attribute value from the first tag of a given name and the
 * trimmed text of a given element. `event_scan_line` combines them with the level names and falls
 * back to fixed defaults for anything missing. The message is cut at a UTF-8 character boundary
 * before each field is control-escaped, so an event always yields one line that ends in a line
 * feed.
 */
#include "desktop/shell/log_upload/event_xml.h"

#include <array>

#include "desktop/shell/host/control_escape.h"

namespace zelto::desktop {
namespace {

constexpr std::size_t kMaxTextBytes = 200;

}  // namespace

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // A continuation byte (10xxxxxx) at the cut means a character would be split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string event_level_name(const std::optional<std::string>& level) {
  // A level read from the XML arrives as text, so "1" to "5" map to names and any other non-empty
  // text is returned as it stands.
  if (!level || level->empty()) return "Info";
  static constexpr std::array<std::string_view, 5> kNames = {"Critical", "Error", "Warning", "Information",
                                                             "Verbose"};
  if (level->size() == 1 && (*level)[0] >= '1' && (*level)[0] <= '5')
    return std::string(kNames[(*level)[0] - '1']);
  return *level;
}

std::optional<std::string> xml_attribute_value(std::string_view xml, std::string_view element,
                                               std::string_view attribute) {
  const std::size_t start = xml.find("<" + std::string(element));
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t tag_end = xml.find('>', start);
  if (tag_end == std::string_view::npos) return std::nullopt;
  const std::string_view tag = xml.substr(start, tag_end - start);
  // The value may be in single or double quotes. Only the tag up to its first '>' is searched, so
  // an attribute of a later element is never taken. A value with no closing quote gives nullopt.
  for (const char quote : {'\'', '"'}) {
    const std::string marker = std::string(attribute) + "=" + quote;
    const std::size_t at = tag.find(marker);
    if (at == std::string_view::npos) continue;
    const std::size_t begin = at + marker.size();
    const std::size_t end = tag.find(quote, begin);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(begin, end - begin));
  }
  return std::nullopt;
}

std::optional<std::string> xml_element_text(std::string_view xml, std::string_view element) {
  const std::string open = "<" + std::string(element) + ">";
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t begin = start + open.size();
  const std::size_t end = xml.find("</" + std::string(element) + ">", begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view text = xml.substr(begin, end - begin);
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  // Text made only of whitespace counts as absent, so a blank element falls back to the caller's
  // default.
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  return std::string(text);
}

std::string event_scan_line(std::string_view channel, std::string_view xml) {
  const std::string time = xml_attribute_value(xml, "TimeCreated", "SystemTime").value_or("unknown");
  const std::string provider = xml_attribute_value(xml, "Provider", "Name").value_or("unknown");
  const std::string level = event_level_name(xml_element_text(xml, "Level"));
  const std::string event_id = xml_element_text(xml, "EventID").value_or("0");
  // The Data element is preferred, then the whole EventData text, then an empty string.
  const std::string text =
      xml_element_text(xml, "Data").value_or(xml_element_text(xml, "EventData").value_or(""));
  std::string line = "[";
  // Every field is control-escaped, so a line feed inside an identifier or message cannot start a
  // forged line. Markup entities such as &lt; are left as they are.
  append_control_escaped(line, time);
  line += "] [";
  append_control_escaped(line, channel);
  line += "] [";
  append_control_escaped(line, level);
  line += "] [";
  append_control_escaped(line, provider);
  line += "] EventID=";
  append_control_escaped(line, event_id);
  line += ' ';
  // Cutting to 200 bytes before escaping means no escape sequence can be split. 199 ASCII bytes
  // followed by a line feed become the 199 bytes plus a two-character "\n".
  append_control_escaped(line, cut_at_char_boundary(text, kMaxTextBytes));
  return line + "\n";
}

}  // namespace zelto::desktop
