/*
 * Builds the read or write time-out error, "multipath: " + op + " timeout", flagged as a time-out.
 */
#include "client/service/core/j6/multipath/multipath_errors.h"

#include <string>

namespace zelto::j6 {

common::Error TimeoutError(std::string_view op) {
  return common::Error("multipath: " + std::string(op) + " timeout").WithTimeout();
}

}  // namespace zelto::j6
