// For the tests of the rule updates: a settable clock, and a data folder of its own per test.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "client/service/common/paths.h"
#include "client/service/core/rule/updater_clock.h"
#include "tests/support/test_support.h"

namespace zelto::rule::test {

class FakeClock final : public Clock {
 public:
  // `local` is "YYYY-MM-DDTHH:MM:SS" on the wall clock of `offset`.
  FakeClock(std::string_view local, std::chrono::seconds offset) : offset_(offset) { SetLocal(local); }

  SysTime Now() const override { return now_; }
  std::chrono::seconds OffsetAt(SysTime) const override { return offset_; }

  void SetLocal(std::string_view local) {
    auto parsed = ParseStoredTime(std::string(local) + "Z");
    now_ = parsed->instant - offset_;
  }
  void Advance(std::chrono::nanoseconds by) { now_ += by; }

 private:
  SysTime now_{};
  std::chrono::seconds offset_;
};

// A fresh data folder ("<temp>/zelto", cache folder "<temp>/zelto/cache") fixed as the process's folders;
// each test runs in a process of its own.
class TestDataFolder {
 public:
  TestDataFolder() { (void)common::Init(); }
  std::filesystem::path Data() const { return common::GetPath("data"); }
  std::filesystem::path Cache() const { return common::GetPath("cache"); }

 private:
  zelto::testing::ScopedTempDir dir_;
  zelto::testing::ScopedEnv program_data_{"ProgramData", dir_.path().string()};
};

}  // namespace zelto::rule::test
