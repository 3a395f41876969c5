#include "cmd/zelto-service/test_hooks.h"

namespace zelto::cmd {

void RegisterTestHooks(Program&) {}

}  // namespace zelto::cmd
