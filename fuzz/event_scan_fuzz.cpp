// Events of the system log as the log upload's scan sees them (rendered as XML; message, identifier and
// the other values come from local processes): each becomes exactly one line.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/shell/log_upload/event_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view xml(reinterpret_cast<const char*>(data), size);
  const std::string line = zelto::desktop::event_scan_line("Application", xml);
  if (line.empty() || line.back() != '\n' || std::count(line.begin(), line.end(), '\n') != 1)
    __builtin_trap();
  if (std::count(line.begin(), line.end(), '\r') != 0) __builtin_trap();
  return 0;
}
