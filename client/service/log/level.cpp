#include "client/service/log/level.h"

#include <array>

namespace zelto::log {
namespace {

constexpr std::array<std::string_view, 5> kLevelNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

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
    if (EqualsUpperCase(text, kLevelNames[i])) return static_cast<Level>(i);
  }
  return Level::Info;
}

std::string_view LevelName(int number) {
  if (number < 0 || number >= static_cast<int>(kLevelNames.size())) return "INFO";
  return kLevelNames[static_cast<std::size_t>(number)];
}

Level WrittenLevel(Level level) {
  return level == Level::Trace ? Level::Debug : level;
}

std::string_view WrittenLevelName(Level level) {
  switch (WrittenLevel(level)) {
    case Level::Debug:
      return "debug";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    default:
      return "info";
  }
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
