// The event loop that carries every tunnel of the process: one io_context on a small pool of threads of its
// own, made on first use and running until the process ends (tunnel paths and their timers live on it,
// and a proxy may be closed as late as the process's last clean-up).
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace zelto::control {

boost::asio::any_io_executor TunnelExecutor();

}  // namespace zelto::control
