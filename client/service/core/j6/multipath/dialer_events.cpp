/*
 * Runs dialer events on one worker thread. Send appends to a deque under queue_mu_ and signals
 * queue_changed_; run takes events in order and calls handleEvent without that lock; Stop sets the
 * stop flag and joins the thread. Handlers sit under a separate shared mutex, so SetHandlers never
 * waits on the queue. The stop flag is never cleared, so a stopped loop neither restarts nor
 * accepts events.
 */
#include "client/service/core/j6/multipath/dialer_events.h"

#include "client/service/common/enum_names.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace {
constexpr std::array<const char*, 3> kDialerEventTypeNames{"StateChange", "PathShortage", "CloseSession"};
// Ties the size of the name table to the enum's count up to kCloseSession.
static_assert(kDialerEventTypeNames.size() == common::EnumCount<DialerEventType::kCloseSession>);
}  // namespace

const char* ToString(DialerEventType type) {
  return common::EnumEntry(kDialerEventTypeNames, type, "Unknown");
}

DialerEventLoop::DialerEventLoop(std::size_t capacity) : capacity_(capacity) {}

DialerEventLoop::~DialerEventLoop() {
  Stop();
}

void DialerEventLoop::SetHandlers(StateChangeHandler on_state_change, PathShortageHandler on_path_shortage,
                                  CloseSessionHandler on_close_session) {
  std::unique_lock lock(mu);
  onStateChange = std::move(on_state_change);
  onPathShortage = std::move(on_path_shortage);
  onCloseSession = std::move(on_close_session);
}

void DialerEventLoop::Start() {
  std::lock_guard lock(queue_mu_);
  // Neither a running loop nor a stopped one (closeCh stays set) is started again.
  if (loop_.joinable() || closeCh) return;
  loop_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "j6-events");
    run();
  });
}

void DialerEventLoop::Send(DialerEventType type, std::any payload) {
  const char* name = ToString(type);
  {
    std::lock_guard lock(queue_mu_);
    if (closeCh) {
      log::Debug("[event-loop] Event dropped (closed): %s", name);
      return;
    }
    // State changes skip the capacity check. With capacity 32 and 32 events queued, a 33rd path
    // shortage is dropped but a state change is still appended.
    if (eventCh.size() >= capacity_ && type != DialerEventType::kStateChange) {
      log::Warn("[event-loop] Event dropped (buffer full): %s", name);
      return;
    }
    eventCh.push_back(DialerEvent{type, std::move(payload)});
  }
  queue_changed_.notify_one();
  log::Trace("[event-loop] Event sent: %s", name);
}

void DialerEventLoop::run() {
  log::Debug("[event-loop] Started");
  std::unique_lock lock(queue_mu_);
  while (true) {
    queue_changed_.wait(lock, [this] { return !eventCh.empty() || closeCh; });
    // Queued events go first, so the stop handles whatever was queued before it.
    if (eventCh.empty()) break;
    DialerEvent event = std::move(eventCh.front());
    eventCh.pop_front();
    // Unlocked while the handler runs, so Send never waits on a handler and a handler may itself
    // Send.
    lock.unlock();
    handleEvent(event);
    lock.lock();
  }
  lock.unlock();
  log::Debug("[event-loop] Stopped");
}

void DialerEventLoop::handleEvent(const DialerEvent& event) {
  StateChangeHandler on_state_change;
  PathShortageHandler on_path_shortage;
  CloseSessionHandler on_close_session;
  {
    // Copied under the shared lock, so a SetHandlers call during handling affects only later
    // events.
    std::shared_lock lock(mu);
    on_state_change = onStateChange;
    on_path_shortage = onPathShortage;
    on_close_session = onCloseSession;
  }
  log::Trace("[event-loop] Handling event: %s", ToString(event.Type));
  switch (event.Type) {
    case DialerEventType::kStateChange: {
      const auto* change = std::any_cast<StateChangePayload>(&event.Payload);
      // A payload of the wrong type is ignored.
      if (change == nullptr) return;
      // The session is closed before the change to degraded is reported upward.
      if (change->NewState == MultipathState::kDegraded && on_close_session) {
        log::Info("[event-loop] State -> Degraded, closing session");
        on_close_session();
      }
      if (on_state_change) on_state_change(change->OldState, change->NewState);
      return;
    }
    case DialerEventType::kPathShortage: {
      const auto* shortage = std::any_cast<PathShortagePayload>(&event.Payload);
      if (shortage != nullptr && on_path_shortage)
        on_path_shortage(shortage->ActiveCount, shortage->TotalCount);
      return;
    }
    // kCloseSession carries no payload; a type value outside the enum matches no case and is
    // ignored.
    case DialerEventType::kCloseSession:
      if (on_close_session) on_close_session();
      return;
  }
}

void DialerEventLoop::Stop() {
  // Serializes Stop calls; because the thread is swapped out under queue_mu_, a second Stop finds
  // nothing to join.
  std::lock_guard stopping(stop_mu_);
  std::thread loop;
  {
    std::lock_guard lock(queue_mu_);
    closeCh = true;
    loop.swap(loop_);
  }
  queue_changed_.notify_one();
  // Joined without holding queue_mu_, which the loop still needs in order to empty the queue.
  if (loop.joinable()) loop.join();
}

}  // namespace zelto::j6
