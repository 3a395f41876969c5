// The errors the multipath connection returns; its close is recognised by its kind (kClosed).
#pragma once

#include <string_view>

#include "client/service/common/error.h"

namespace zelto::j6 {

inline constexpr std::string_view kErrConnClosed = "multipath: connection closed";
inline constexpr std::string_view kErrNoActivePath = "multipath: no active path available";
inline constexpr std::string_view kErrAllPathsFailed = "multipath: all paths failed";

inline common::Error MultipathError(std::string_view text) {
  return common::Error(std::string(text));
}
inline common::Error ErrConnClosed() {
  return common::Error(std::string(kErrConnClosed), common::ErrorKind::kClosed);
}

// "multipath: read timeout" / "multipath: write timeout"; reports a time-out (and so reads as temporary).
common::Error TimeoutError(std::string_view op);

}  // namespace zelto::j6
