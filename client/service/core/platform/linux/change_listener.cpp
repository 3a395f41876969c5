// Change notifications: a route netlink socket subscribed to address and link changes, or to route
// changes, watched from the caller's executor. Each burst of kernel messages becomes one signal.
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <future>

#include "client/service/common/format.h"
#include "client/service/core/platform/linux/errno_text.h"
#include "client/service/core/platform/network.h"
#include "client/service/log/log.h"

namespace zelto::platform {
namespace {

namespace asio = boost::asio;
using linux_backend::ErrnoError;

// Pairs the name used in log lines with the rtnetlink multicast groups the socket joins.
struct ListenerKind {
  const char* procedure;  // the name the log lines use
  unsigned groups;
};

ListenerKind KindOf(ChangeNotification which) {
  // Any value other than NotifyAddrChange falls through to the route groups.
  if (which == ChangeNotification::NotifyAddrChange) {
    return {"NotifyAddrChange", RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR};
  }
  return {"NotifyRouteChange", RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE};
}

// A non-blocking netlink socket on `groups`, or the errno.
common::Result<int> OpenNotificationSocket(unsigned groups) {
  // The socket is non-blocking so that DrainChanges stops once the queue is empty instead of
  // waiting for the next message.
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return ErrnoError(errno);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // errno is saved before close, because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return ErrnoError(err);
  }
  return fd;
}

// Reads everything queued; true when anything changed (a lost-message overflow counts as a change).
bool DrainChanges(int fd) {
  bool changed = false;
  // Message contents are never parsed; the buffer only has to hold one datagram so that each recv
  // consumes a whole message.
  std::array<char, 16384> buffer;
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    // ENOBUFS means the kernel dropped messages because the socket buffer overflowed, so what
    // changed is unknown and it counts as a change. EAGAIN, a zero return, or any other error ends
    // the drain.
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return changed;
  }
}

// Shared through shared_ptr by the listener object, the Listen coroutine and the co_spawn
// completion handler. The I/O objects are bound to the strand, so Stop's posted lambda never runs
// interleaved with the coroutine's own steps.
struct ListenerState {
  ListenerState(asio::any_io_executor executor, ChangeNotification which, ListenerTimings listener_timings)
      : strand(asio::make_strand(executor)),
        kind(KindOf(which)),
        timings(listener_timings),
        signals(strand, 1),
        descriptor(strand),
        timer(strand) {}

  asio::strand<asio::any_io_executor> strand;
  ListenerKind kind;
  ListenerTimings timings;
  SignalChannel signals;
  asio::posix::stream_descriptor descriptor;
  asio::steady_timer timer;
  bool stopping = false;  // touched on the strand only
  // Set by the completion handler once Listen returns or throws; Stop waits on its future.
  std::promise<void> done;
};

asio::awaitable<void> Pause(ListenerState& state, std::chrono::milliseconds duration) {
  boost::system::error_code ignored;
  state.timer.expires_after(duration);
  // Errors are ignored so that a cancel from Stop just ends the pause early; callers then check
  // stopping.
  co_await state.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// Watches one open socket until it fails or the listener stops.
asio::awaitable<void> WatchSocket(ListenerState& state) {
  for (;;) {
    boost::system::error_code ec;
    co_await state.descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
    // stopping is checked before ec because Stop's cancel completes the wait with an error that
    // should end the loop quietly rather than be logged.
    if (state.stopping) co_return;
    if (ec) {
      log::Debug(common::Sprintf("[windows-net] %s returned error code %d: %v", state.kind.procedure,
                                 ec.value(), ec.message()));
      co_return;
    }
    // A wakeup that drained nothing sends no signal.
    if (!DrainChanges(state.descriptor.native_handle())) continue;
    const boost::system::error_code no_error;
    // Stop's cancel and close of the channel make this send fail, which ends the loop.
    co_await state.signals.async_send(no_error, asio::redirect_error(asio::use_awaitable, ec));
    if (state.stopping || ec) co_return;
    // Messages arriving during this pause queue on the socket and are drained together on the next
    // pass, so a burst yields one signal instead of one per message.
    co_await Pause(state, state.timings.pause_after_signal);
    if (state.stopping) co_return;
  }
}

asio::awaitable<void> Listen(std::shared_ptr<ListenerState> state) {
  // The socket is reopened after any failure; only Stop ends this loop.
  while (!state->stopping) {
    auto fd = OpenNotificationSocket(state->kind.groups);
    if (!fd.ok()) {
      log::Error("[windows-net] CreateEvent failed: %v, sleeping 5s before retry", fd.error());
      co_await Pause(*state, state->timings.retry_after_failure);
      continue;
    }
    // The descriptor takes ownership of the fd, and the close below releases it before the next
    // open.
    state->descriptor.assign(*fd);
    co_await WatchSocket(*state);
    boost::system::error_code ignored;
    state->descriptor.close(ignored);
    // Pausing before reopening keeps a socket that keeps failing from being reopened in a tight
    // loop.
    if (!state->stopping) co_await Pause(*state, state->timings.pause_after_signal);
  }
}

class NetlinkChangeListener final : public ChangeListener {
 public:
  explicit NetlinkChangeListener(std::shared_ptr<ListenerState> state)
      : state_(std::move(state)), done_(state_->done.get_future()) {}
  // The state outlives this object through the copies held by the coroutine and the handler.
  ~NetlinkChangeListener() override { Stop(); }

  SignalChannel& Signals() override { return state_->signals; }

  void Stop() override {
    // The exchange makes a second Stop, such as the destructor's after an explicit call, return at
    // once.
    if (stopped_.exchange(true)) return;
    // The lambda holds its own shared_ptr so the state stays alive until the strand runs it.
    asio::post(state_->strand, [state = state_] {
      state->stopping = true;
      boost::system::error_code ignored;
      state->descriptor.cancel(ignored);
      state->timer.cancel();
      state->signals.cancel();
      state->signals.close();
    });
    // Bounded, so a listener whose io_context no longer runs cannot hang its owner.
    if (done_.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      log::Warn(common::Sprintf("[windows-net] %s listener did not stop", state_->kind.procedure));
    }
  }

 private:
  std::shared_ptr<ListenerState> state_;
  std::future<void> done_;
  std::atomic<bool> stopped_{false};
};

}  // namespace

// Spawns Listen on the state's strand and returns at once. The completion handler logs any
// exception and then sets done either way, so Stop's wait returns whether Listen ended normally or
// threw.
std::shared_ptr<ChangeListener> monitorEvent(asio::any_io_executor executor, ChangeNotification which,
                                             ListenerTimings timings) {
  auto state = std::make_shared<ListenerState>(std::move(executor), which, timings);
  auto listener = std::make_shared<NetlinkChangeListener>(state);
  asio::co_spawn(state->strand, Listen(state), [state](std::exception_ptr fault) {
    if (fault) {
      try {
        std::rethrow_exception(fault);
      } catch (const std::exception& e) {
        log::Error("[windows-net] monitorEvent: %v", e.what());
      } catch (...) {
        log::Error("[windows-net] monitorEvent: unknown fault");
      }
    }
    state->done.set_value();
  });
  return listener;
}

}  // namespace zelto::platform
