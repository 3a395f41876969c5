#include "cmd/zelto-service/test_hooks.h"

namespace zelto::cmd {

void RegisterTestHooks(Program&) {}

std::optional<std::string> TestSentryDsn() {
  return std::nullopt;
}

}  // namespace zelto::cmd
