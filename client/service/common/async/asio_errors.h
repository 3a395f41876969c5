// Asio failures of network operations as this service's errors: the one mapping every layer uses, so the
// kinds callers test are set alike everywhere.
#pragma once

#include <boost/system/error_code.hpp>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

// `deadline_passed` tells that the operation was cancelled because its deadline passed: that is
// DeadlineExceeded ("i/o timeout"), whatever code the cancellation produced. The end of a stream is
// EndOfStream ("EOF"); any other code reads as its text, with its errno when it is an operating-system code.
Error ErrorFromAsio(const boost::system::error_code& ec, bool deadline_passed = false);

// "<operation>: <the code's text>", with the errno of an operating-system code. The operation's name makes
// it another error than the stream's end, even for the end's code.
Error ErrorFromAsio(std::string_view operation, const boost::system::error_code& ec);

}  // namespace zelto::common
