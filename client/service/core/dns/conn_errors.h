// The errors the virtual resolver's connections answer, worded as the relay engine expects them from
// any connection: the end of the stream, a closed pipe and a passed deadline.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <tuple>

#include "client/service/common/error.h"
#include "client/service/common/net_errors.h"

namespace zelto::dns {

using common::ClosedPipe;
using common::DeadlineExceeded;
using common::EndOfStream;
using common::IsEndOfStream;

using TimePoint = std::chrono::steady_clock::time_point;
// No deadline.
constexpr TimePoint kNoDeadline = TimePoint::max();

// The outcome of `operation`, or nothing when `deadline` passed first (the operation is then cancelled).
// The timer's end is a value, not an exception: an operation that wins costs no throw.
template <class T>
boost::asio::awaitable<std::optional<T>> AwaitUntil(boost::asio::awaitable<T> operation, TimePoint deadline) {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (deadline == kNoDeadline) co_return co_await std::move(operation);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto outcome =
      co_await (std::move(operation) || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::nullopt;
}

// The same for a socket operation made with `deferred` that completes with an error code and a byte
// count: operation and timer race in one parallel group, without a coroutine for either.
template <class Operation>
boost::asio::awaitable<std::optional<std::tuple<boost::system::error_code, size_t>>> AwaitIoUntil(
    Operation operation, TimePoint deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  auto [order, error, size, timer_error] =
      co_await boost::asio::experimental::make_parallel_group(std::move(operation),
                                                              timer.async_wait(boost::asio::deferred))
          .async_wait(boost::asio::experimental::wait_for_one(), boost::asio::use_awaitable);
  if (order[0] == 1) co_return std::nullopt;
  co_return std::tuple{error, size};
}

}  // namespace zelto::dns
