#include "client/service/core/config/fatal.h"

#include <cstdlib>

#include "client/service/log/log.h"

namespace zelto::config {

void FailFatally(const common::Error& error) {
  log::Error("[fatal] %v", error);
  log::Flush();
  std::abort();
}

}  // namespace zelto::config
