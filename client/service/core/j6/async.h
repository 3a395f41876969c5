// The asynchronous helpers of common/async under the names the tunnel's code uses.
#pragma once

#include "client/service/common/async/async_mutex.h"
#include "client/service/common/async/continuation_stream.h"
#include "client/service/common/async/notifier.h"
#include "client/service/common/async/run_on.h"

namespace zelto::j6 {

using common::AsyncMutex;
using common::ContinuationStream;
using common::Notifier;
using common::RunOn;
using common::Signal;
using common::SleepUnless;
using common::Wakeup;

}  // namespace zelto::j6
