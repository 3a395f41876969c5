/*
 * Maps an Asio error code to the client's error; a passed deadline wins over whatever the code
 * says.
 */
#include "client/service/core/j6/net_error.h"

#include <boost/asio/error.hpp>

namespace zelto::j6 {

common::Error ErrorFromAsio(const boost::system::error_code& ec, bool deadline_passed) {
  if (deadline_passed) return common::DeadlineExceeded();
  if (ec == boost::asio::error::eof) return EndOfStream();
  common::Error error(ec.message());
  // Only system and generic codes hold errno values.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    error.WithErrno(ec.value());
  }
  return error;
}

}  // namespace zelto::j6
