// Asio failures of network operations as this service's errors.
#pragma once

#include <boost/system/error_code.hpp>

#include "client/service/common/error.h"
#include "client/service/common/net_errors.h"

namespace zelto::j6 {

// `deadline_passed` tells that the operation was cancelled because its deadline passed: that is a time-out,
// "i/o timeout" with the time-out flag, whatever code the cancellation produced. End of stream reads
// "EOF"; an operating-system code is kept as the errno.
common::Error ErrorFromAsio(const boost::system::error_code& ec, bool deadline_passed = false);

// The end of a path's stream, and the test for it.
using common::EndOfStream;
using common::IsEndOfStream;

}  // namespace zelto::j6
