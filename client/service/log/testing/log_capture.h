// Sends the service log of a test into a file of its own, at trace level, and reads the messages back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

namespace zelto::log::testing {

struct LogRecord {
  std::string level;
  std::string msg;
};

class LogCapture {
 public:
  LogCapture();
  std::vector<LogRecord> Records() const;
  // How many records carry exactly this message.
  int Count(std::string_view msg) const;
  // The messages that start with `prefix`, in order.
  std::vector<std::string> MessagesStartingWith(std::string_view prefix) const;

 private:
  zelto::testing::ScopedTempDir dir_;
};

}  // namespace zelto::log::testing
