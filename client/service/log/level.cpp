#include "client/service/log/level.h"

#include <array>

#include "client/service/common/enum_names.h"

namespace zelto::log {
namespace {

// A level's name, and the name its records carry (trace records are written as debug ones).
struct LevelNames {
  std::string_view name;
  std::string_view written;
};
constexpr std::array<LevelNames, 5> kLevelNames{{
    {"TRACE", "debug"},
    {"DEBUG", "debug"},
    {"INFO", "info"},
    {"WARN", "warn"},
    {"ERROR", "error"},
}};
static_assert(kLevelNames.size() == common::EnumCount<Level::Error>);
// What a number without a level reads as.
constexpr LevelNames kUnnamedLevel = kLevelNames[static_cast<std::size_t>(Level::Info)];

bool EqualsUpperCase(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char folded = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (folded != upper[i]) return false;
  }
  return true;
}

}  // namespace

Level ParseLevel(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (EqualsUpperCase(text, kLevelNames[i].name)) return static_cast<Level>(i);
  }
  return Level::Info;
}

std::string_view LevelName(int number) {
  return common::EnumEntry(kLevelNames, static_cast<Level>(number), kUnnamedLevel).name;
}

Level WrittenLevel(Level level) {
  return level == Level::Trace ? Level::Debug : level;
}

std::string_view WrittenLevelName(Level level) {
  return common::EnumEntry(kLevelNames, level, kUnnamedLevel).written;
}

Level CoreMinimumFor(int number) {
  switch (number) {
    case 0:
    case 1:
      return Level::Debug;
    case 3:
      return Level::Warn;
    case 4:
      return Level::Error;
    default:
      return Level::Info;
  }
}

}  // namespace zelto::log
