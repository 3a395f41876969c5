// Running a coroutine on another executor (a connection's strand) and awaiting its result. co_spawn hands
// a result back only for default-constructible types; Result<T> is not one, so it travels in an optional.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace zelto::common {

template <class T>
boost::asio::awaitable<T> RunOn(const boost::asio::any_io_executor& executor,
                                boost::asio::awaitable<T> task) {
  auto boxed = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  auto result = co_await boost::asio::co_spawn(executor, boxed(std::move(task)), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace zelto::common
