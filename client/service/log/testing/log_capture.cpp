#include "client/service/log/testing/log_capture.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "client/service/log/log.h"

namespace zelto::log::testing {

LogCapture::LogCapture() {
  log::Set((dir_.path() / "service.log").string(), "TRACE");
}

std::vector<LogRecord> LogCapture::Records() const {
  log::Flush();
  std::vector<LogRecord> records;
  std::string text = zelto::testing::ReadFileBytes(dir_.path() / "service.log");
  // Another thread of the test may be writing a record right now: a last line without its line feed is not
  // a record yet.
  text.resize(text.rfind('\n') + 1);  // npos + 1 == 0: no whole line yet
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    const auto record = nlohmann::json::parse(line);
    records.push_back({record.value("level", ""), record.value("msg", "")});
  }
  return records;
}

int LogCapture::Count(std::string_view msg) const {
  int count = 0;
  for (const auto& record : Records()) count += record.msg == msg ? 1 : 0;
  return count;
}

std::vector<std::string> LogCapture::MessagesStartingWith(std::string_view prefix) const {
  std::vector<std::string> found;
  for (const auto& record : Records()) {
    if (std::string_view(record.msg).starts_with(prefix)) found.push_back(record.msg);
  }
  return found;
}

}  // namespace zelto::log::testing
