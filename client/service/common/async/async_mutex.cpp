#include "client/service/common/async/async_mutex.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zelto::common {

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::Lock() {
  const boost::system::error_code none;
  // A free mutex is taken at once: an asynchronous send that could complete at once would still be
  // posted, and another thread woken, to go on. The slot is empty only while nobody holds or waits.
  if (!slot_.try_send(none))
    co_await slot_.async_send(none, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return Guard(this);
}

void AsyncMutex::Unlock() {
  slot_.try_receive([](boost::system::error_code) {});
}

}  // namespace zelto::common
