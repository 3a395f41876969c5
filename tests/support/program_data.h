// A data folder of its own for a test or benchmark run by hand.
#pragma once

#include <optional>

#include "tests/support/test_support.h"

namespace zelto::testing {

// Points ProgramData at a fresh temporary folder unless it already names one (a blank value names none),
// so a test or benchmark run outside ctest, which gives one, never writes the machine's data folder. The
// folder goes at the end with everything in it.
class ScopedProgramData {
 public:
  ScopedProgramData();
  ScopedProgramData(const ScopedProgramData&) = delete;
  ScopedProgramData& operator=(const ScopedProgramData&) = delete;

 private:
  std::optional<ScopedTempDir> folder_;
  std::optional<ScopedEnv> env_;
};

}  // namespace zelto::testing
