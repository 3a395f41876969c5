// Where encoded records go: the rotating log file, standard output when the file cannot be used, or
// standard error for the commands that print their own answers on standard output.
#pragma once

#include <cstdio>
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

// One of the process's standard streams, written through stdio.
class StreamOutput final : public Output {
 public:
  StreamOutput(std::FILE* stream, std::string_view name) : stream_(stream), name_(name) {}
  common::Status Write(std::string_view record) override;
  void Sync() override;

 private:
  std::FILE* stream_;
  std::string_view name_;  // for errors, "/dev/stdout"
};

}  // namespace zelto::log
