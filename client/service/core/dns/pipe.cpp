/*
 * Passes byte chunks between two coroutine ends over two unbuffered channels, one per direction,
 * plus a close signal both ends share. A read serves its leftover bytes before it waits again. A
 * write completes once the other end's read takes its chunk.
 */
#include "client/service/core/dns/pipe.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <tuple>
#include <variant>

namespace zelto::dns {

boost::asio::awaitable<common::Result<size_t>> PipeEnd::Read(std::span<uint8_t> buffer) {
  if (closed_) co_return ClosedPipe();
  // Only an empty leftover waits. For example, a 10-byte chunk read into a 4-byte buffer returns
  // 4, and the next reads take the other 6 without waiting.
  if (leftover_.empty()) {
    std::optional<std::tuple<boost::system::error_code, std::vector<uint8_t>>> received = co_await AwaitUntil(
        incoming_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)), Load(read_deadline_));
    if (!received) co_return DeadlineExceeded();
    // A receive error means the channel was closed: ClosedPipe if this end closed it, EndOfStream
    // if the other end did.
    if (std::get<0>(*received)) {
      if (closed_) co_return ClosedPipe();
      co_return EndOfStream();
    }
    leftover_ = std::move(std::get<1>(*received));
  }
  const size_t n = std::min(buffer.size(), leftover_.size());
  std::copy_n(leftover_.begin(), n, buffer.begin());
  leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<std::ptrdiff_t>(n));
  co_return n;
}

boost::asio::awaitable<common::Result<size_t>> PipeEnd::Write(std::span<const uint8_t> data) {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (closed_) co_return ClosedPipe();
  // The channel gets its own copy, so `data` need not outlive the send.
  std::vector<uint8_t> chunk(data.begin(), data.end());
  // Closing a channel ends only the receives waiting on it; a send waiting for the other end to read
  // stays queued. The write therefore also waits for the pipe's close, which it would otherwise hear of
  // only at its deadline.
  std::optional<std::variant<std::tuple<boost::system::error_code>, std::monostate>> sent =
      co_await AwaitUntil(outgoing_->async_send(boost::system::error_code(), std::move(chunk),
                                                boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                              pipe_closed_->Wait(),
                          Load(write_deadline_));
  if (!sent) co_return DeadlineExceeded();
  // Index 1 means the close signal won the race. An error code means the channel itself was
  // closed.
  if (sent->index() == 1 || std::get<0>(std::get<0>(*sent))) co_return ClosedPipe();
  co_return data.size();
}

void PipeEnd::Close() {
  // The exchange lets only the first call act.
  if (closed_.exchange(true)) return;
  pipe_closed_->Set();
  incoming_->close();
  outgoing_->close();
}

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(
    const boost::asio::any_io_executor& executor) {
  // With capacity 0, a send completes only when a receive takes it.
  auto a_to_b = std::make_shared<PipeEnd::Channel>(executor, 0);
  auto b_to_a = std::make_shared<PipeEnd::Channel>(executor, 0);
  auto closed = std::make_shared<common::Signal>();
  // Each end's outgoing channel is the other end's incoming one.
  return {std::make_shared<PipeEnd>(b_to_a, a_to_b, closed),
          std::make_shared<PipeEnd>(a_to_b, b_to_a, closed)};
}

}  // namespace zelto::dns
