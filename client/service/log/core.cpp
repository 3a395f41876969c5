#include "client/service/log/core.h"

#include <chrono>
#include <cstdio>
#include <string>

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
  const std::string encoded = EncodeRecord(record);
  if (common::Status written = output_->Write(encoded); !written) {
    // The record itself goes along with the note: a warning about a full disk is the one most likely to
    // meet a log that cannot be written. One write, so other threads' notes never split it.
    StreamOutput standard_error(stderr, "/dev/stderr");
    (void)standard_error.Write(common::Sprintf("log write error: %v\n", written.error()) + encoded);
  }
}

}  // namespace zelto::log
