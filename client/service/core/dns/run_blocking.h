// Bridges between blocking callers and coroutines: a coroutine run to its end by a thread that may
// block, and blocking work awaited from an event loop without holding up its thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace zelto::dns {

// Runs `task` on a private event loop of the calling thread and answers its result.
template <class T>
T RunBlocking(boost::asio::awaitable<T> task) {
  boost::asio::io_context loop;
  std::optional<T> result;
  auto run = [&result, &task]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); };
  boost::asio::co_spawn(loop, std::move(run), [](const std::exception_ptr& failure) {
    if (failure) std::rethrow_exception(failure);
  });
  loop.run();
  return std::move(*result);
}

// Runs `work`, which may block, on `blocking` while the awaiting coroutine waits without a thread.
template <class Work>
boost::asio::awaitable<std::invoke_result_t<Work&>> RunOn(boost::asio::any_io_executor blocking, Work work) {
  std::optional<std::invoke_result_t<Work&>> result;
  auto run = [&result, &work]() -> boost::asio::awaitable<void> {
    result.emplace(work());
    co_return;
  };
  co_await boost::asio::co_spawn(std::move(blocking), std::move(run), boost::asio::use_awaitable);
  co_return std::move(*result);
}

}  // namespace zelto::dns
