// The end of the process on a broken invariant (no random source, for one): the error is logged, the log
// flushed, and the process aborts. Stands in for the service's crash handling until that exists.
#pragma once

#include "client/service/common/error.h"

namespace zelto::config {

[[noreturn]] void FailFatally(const common::Error& error);

}  // namespace zelto::config
