// Where encoded records go: the rotating log file, or standard output when the file cannot be used.
#pragma once

#include <string_view>

#include "client/service/common/error.h"

namespace zelto::log {

class Output {
 public:
  virtual ~Output() = default;
  // Writes one whole record; records of concurrent callers never interleave.
  virtual common::Status Write(std::string_view record) = 0;
  // Hands anything still buffered to the operating system.
  virtual void Sync() = 0;
};

class StdoutOutput final : public Output {
 public:
  common::Status Write(std::string_view record) override;
  void Sync() override;
};

}  // namespace zelto::log
