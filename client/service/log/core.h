// The writing end of a logger: it encodes records and hands them to an output. The service's logger
// passes a record on only at or above the core's minimum level; the stack logger uses its own minimum.
#pragma once

#include <memory>
#include <source_location>
#include <string_view>
#include <utility>

#include "client/service/log/level.h"
#include "client/service/log/log.h"
#include "client/service/log/output.h"

namespace zelto::log {

class Core {
 public:
  Core(std::shared_ptr<Output> output, Level minimum) : output_(std::move(output)), minimum_(minimum) {}

  bool Enabled(Level level) const { return WrittenLevel(level) >= minimum_; }

  // Writes the record whatever its level; `logger` is empty for the service's own records. A record the
  // output cannot take goes to standard error whole after a note of the failure, since the caller has
  // nobody to tell.
  void Write(Level level, std::string_view logger, std::string_view message,
             const std::source_location& where) const;

  void Sync() const { output_->Sync(); }

 private:
  std::shared_ptr<Output> output_;
  Level minimum_;
};

}  // namespace zelto::log
