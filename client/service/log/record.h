// The text form of one log record: a JSON object on one line with the keys "level", "ts", ["logger"],
// "caller" and "msg", in that order.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "client/service/log/log.h"

namespace zelto::log {

struct Record {
  Level level = Level::Info;
  std::chrono::system_clock::time_point time;
  std::string_view logger;  // empty for the service's own logger
  std::string_view file;    // the source file as recorded at build time
  std::uint_least32_t line = 0;
  std::string_view message;
};

// The record as one line, "\n" included. Texts that are not valid UTF-8 get U+FFFD in place of the bad
// bytes, since the desktop program reads the log as UTF-8.
std::string EncodeRecord(const Record& record);

// The source position as "core/control/vpn.cpp:120": the path from the first of the folders core, cmd,
// sdk or api on (looked for in that order), else the file's base name.
std::string CallerText(std::string_view file, std::uint_least32_t line);

}  // namespace zelto::log
