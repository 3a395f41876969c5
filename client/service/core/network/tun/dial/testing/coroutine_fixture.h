// Runs one coroutine in a test and answers its result, or nothing when it has not ended within `limit` (a
// dial that wrongly enters the TUN would otherwise wait for the kernel's connect time-out).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace zelto::tun {

template <class T>
std::optional<T> Await(boost::asio::io_context& io, boost::asio::awaitable<T> task,
                       std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(task)); },
      boost::asio::detached);
  io.run_for(limit);
  io.restart();
  return result;
}

}  // namespace zelto::tun
