// Asio failures of network operations and the end of a path's stream, as the tunnel client uses them.
#pragma once

#include "client/service/common/async/asio_errors.h"
#include "client/service/common/net_errors.h"

namespace zelto::j6 {

using common::EndOfStream;
using common::ErrorFromAsio;
using common::IsEndOfStream;

}  // namespace zelto::j6
