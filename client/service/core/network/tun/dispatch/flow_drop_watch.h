// Notices a large drop in the number of live flows: a storm of closed connections leaves their memory free
// inside the allocator, which keeps it from the system until someone asks for it back. `on_drop` runs once,
// `delay` after the number has fallen `min_drop` or more below its peak (closes come in bursts; most of a
// burst has ended by then), on the executor's thread; the peak then starts again from the number of that
// moment.
//
//   auto watch = std::make_shared<FlowDropWatch>(executor, FlowDropWatch::Options{}, [] { ReleaseMemory();
//   }); watch->Update(live);   // at every change of the count, from any thread
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace zelto::tun {

class FlowDropWatch : public std::enable_shared_from_this<FlowDropWatch> {
 public:
  struct Options {
    std::size_t min_drop = 1000;
    std::chrono::milliseconds delay{1000};
  };

  FlowDropWatch(boost::asio::any_io_executor executor, Options options, std::function<void()> on_drop);

  void Update(std::size_t live);

 private:
  void Fire();

  const boost::asio::any_io_executor executor_;
  const Options options_;
  const std::function<void()> on_drop_;
  std::mutex mu_;
  std::size_t live_ = 0;
  std::size_t peak_ = 0;
  bool scheduled_ = false;
};

}  // namespace zelto::tun
