// A synchronous in-memory pipe for coroutines: what one end writes is handed to the reads of the other
// end, a write completing once a read has taken it. Each end has its own read and write deadlines;
// closing either end ends both directions.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "client/service/common/async/notifier.h"
#include "client/service/common/error.h"
#include "client/service/core/dns/conn_errors.h"

namespace zelto::dns {

class PipeEnd {
 public:
  using Channel =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::vector<uint8_t>)>;

  PipeEnd(std::shared_ptr<Channel> incoming, std::shared_ptr<Channel> outgoing,
          std::shared_ptr<common::Signal> closed)
      : incoming_(std::move(incoming)), outgoing_(std::move(outgoing)), pipe_closed_(std::move(closed)) {}

  // Up to buffer.size() bytes of what the other end wrote; EndOfStream once the other end closed;
  // DeadlineExceeded past the read deadline.
  boost::asio::awaitable<common::Result<size_t>> Read(std::span<uint8_t> buffer);
  // All of `data`, once the other end has taken it; ClosedPipe once either end closed.
  boost::asio::awaitable<common::Result<size_t>> Write(std::span<const uint8_t> data);
  // Ends both directions; waiting reads and writes of both ends return. Later calls do nothing.
  void Close();
  // True once either end closed; `wakeup` rings then, so a task waiting on something else of its own
  // (room for another request) also sees the pipe end.
  bool PipeClosed() const { return pipe_closed_->IsSet(); }
  [[nodiscard]] common::Notifier::Subscription SubscribePipeClosed(const common::Wakeup& wakeup) const {
    return pipe_closed_->Subscribe(wakeup);
  }

  void SetReadDeadline(TimePoint deadline) { read_deadline_.store(deadline.time_since_epoch().count()); }
  void SetWriteDeadline(TimePoint deadline) { write_deadline_.store(deadline.time_since_epoch().count()); }

 private:
  static TimePoint Load(const std::atomic<TimePoint::rep>& stored) {
    return TimePoint(TimePoint::duration(stored.load()));
  }

  std::shared_ptr<Channel> incoming_;
  std::shared_ptr<Channel> outgoing_;
  std::shared_ptr<common::Signal> pipe_closed_;  // shared by both ends
  std::vector<uint8_t> leftover_;                // of a chunk longer than the read that took it
  std::atomic<bool> closed_{false};
  std::atomic<TimePoint::rep> read_deadline_{kNoDeadline.time_since_epoch().count()};
  std::atomic<TimePoint::rep> write_deadline_{kNoDeadline.time_since_epoch().count()};
};

// The two ends of a new pipe whose waits run on `executor`.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> MakePipe(
    const boost::asio::any_io_executor& executor);

}  // namespace zelto::dns
