#include "client/service/core/j6/net_error.h"

#include <boost/asio/error.hpp>

namespace zelto::j6 {

namespace {
constexpr const char* kEndOfStream = "EOF";
}

common::Error ErrorFromAsio(const boost::system::error_code& ec, bool deadline_passed) {
  if (deadline_passed) return common::Error("i/o timeout").WithTimeout();
  if (ec == boost::asio::error::eof) return EndOfStream();
  common::Error error(ec.message());
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    error.WithErrno(ec.value());
  }
  return error;
}

common::Error EndOfStream() {
  return common::Error(kEndOfStream);
}

bool IsEndOfStream(const common::Error& error) {
  return error.Message() == kEndOfStream && !error.Cause();
}

}  // namespace zelto::j6
