// Lets a blocking caller run a coroutine to its end on a private event loop of its own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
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

}  // namespace zelto::dns
