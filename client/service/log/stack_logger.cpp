#include <utility>

#include "client/service/log/core.h"
#include "client/service/log/log.h"

namespace zelto::log {
namespace {

constexpr std::string_view kStackLoggerName = "stack";

}  // namespace

StackLogger::StackLogger(std::shared_ptr<const Core> core, Level minimum)
    : core_(std::move(core)), minimum_(minimum) {}

bool StackLogger::Enabled(Level level) const {
  return WrittenLevel(level) >= minimum_;
}

void StackLogger::Write(Level level, std::string_view message, const std::source_location& where) const {
  if (Enabled(level)) core_->Write(level, kStackLoggerName, message, where);
}

void StackLogger::Sync() const {
  core_->Sync();
}

}  // namespace zelto::log
