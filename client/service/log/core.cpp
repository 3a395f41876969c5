#include "client/service/log/core.h"

#include <chrono>
#include <cstdio>

#include "client/service/common/format.h"
#include "client/service/log/record.h"

namespace zelto::log {

void Core::Write(Level level, std::string_view logger, std::string_view message,
                 const std::source_location& where) const {
  const Record record{.level = level,
                      .time = std::chrono::system_clock::now(),
                      .logger = logger,
                      .file = where.file_name(),
                      .line = where.line(),
                      .message = message};
  if (common::Status written = output_->Write(EncodeRecord(record)); !written) {
    std::fputs(common::Sprintf("log write error: %v\n", written.error()).c_str(), stderr);
  }
}

}  // namespace zelto::log
