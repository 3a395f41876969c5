#include "client/service/common/async/asio_errors.h"

#include <boost/asio/error.hpp>
#include <string>

#include "client/service/common/net_errors.h"

namespace zelto::common {
namespace {

// Codes of other categories (Asio's own, the resolver's) reuse small numbers that are not errnos.
Error WithSystemErrno(Error error, const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    error.WithErrno(ec.value());
  }
  return error;
}

}  // namespace

Error ErrorFromAsio(const boost::system::error_code& ec, bool deadline_passed) {
  if (deadline_passed) return DeadlineExceeded();
  if (ec == boost::asio::error::eof) return EndOfStream();
  return WithSystemErrno(Error(ec.message()), ec);
}

Error ErrorFromAsio(std::string_view operation, const boost::system::error_code& ec) {
  std::string message(operation);
  message.append(": ").append(ec.message());
  return WithSystemErrno(Error(std::move(message)), ec);
}

}  // namespace zelto::common
