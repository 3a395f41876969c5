#include "client/service/core/control/tunnel_runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

namespace zelto::control {
namespace {

constexpr int kTunnelThreads = 4;

struct Runtime {
  boost::asio::io_context io{kTunnelThreads};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};

  Runtime() {
    for (int i = 0; i < kTunnelThreads; ++i) std::thread([this] { io.run(); }).detach();
  }
};

}  // namespace

boost::asio::any_io_executor TunnelExecutor() {
  // Never destroyed: its threads run until the process ends, and static destruction must not pull the
  // loop away from under them.
  static Runtime* const runtime = new Runtime();
  return runtime->io.get_executor();
}

}  // namespace zelto::control
