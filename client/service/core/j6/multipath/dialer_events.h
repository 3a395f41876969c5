// The dialer's event loop: notifications that a multipath connection raises on its own tasks (state
// changes, path shortages) are handled one at a time on one thread of the dialer, so the responses (closing
// the session, adding paths, which take locks and do network work) never run inside the connection's code.
//
//   DialerEventLoop loop(32);
//   loop.SetHandlers(on_state_change, on_path_shortage, on_close_session);
//   loop.Start();
//   loop.Send(DialerEventType::kPathShortage, PathShortagePayload{1, 2});   // never blocks
//   loop.Stop();                                                           // handles what is queued, then
//   ends
#pragma once

#include <any>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "client/service/core/j6/multipath/multipath_state.h"

namespace zelto::j6 {

enum class DialerEventType : int { kStateChange = 0, kPathShortage = 1, kCloseSession = 2 };

// "StateChange", "PathShortage", "CloseSession"; any other value "Unknown".
const char* ToString(DialerEventType type);

struct StateChangePayload {
  MultipathState OldState = MultipathState::kNormal;
  MultipathState NewState = MultipathState::kNormal;
};

struct PathShortagePayload {
  int ActiveCount = 0;
  int TotalCount = 0;
};

struct DialerEvent {
  DialerEventType Type = DialerEventType::kStateChange;
  std::any Payload;  // StateChangePayload or PathShortagePayload by type; none for a close-session event
};

class DialerEventLoop {
 public:
  using StateChangeHandler = std::function<void(MultipathState old_state, MultipathState new_state)>;
  using PathShortageHandler = std::function<void(int active, int total)>;
  using CloseSessionHandler = std::function<void()>;

  // `capacity` bounds the queue for every event but state changes, which are never dropped while the loop
  // runs (the dialer depends on them: a change to degraded closes the session).
  explicit DialerEventLoop(std::size_t capacity);
  ~DialerEventLoop();  // Stop
  DialerEventLoop(const DialerEventLoop&) = delete;
  DialerEventLoop& operator=(const DialerEventLoop&) = delete;

  // Replaces all three handlers; an event uses the handlers set when its handling starts.
  void SetHandlers(StateChangeHandler on_state_change, PathShortageHandler on_path_shortage,
                   CloseSessionHandler on_close_session);
  void Start();
  // Queues the event without waiting; dropped when the loop has stopped or the queue is full.
  void Send(DialerEventType type, std::any payload);
  // Handles every queued event, ends the loop and waits for it. Never call it from a handler.
  void Stop();

 private:
  void run();
  void handleEvent(const DialerEvent& event);

  const std::size_t capacity_;
  std::mutex queue_mu_;  // over the queue and the stop signal
  std::condition_variable queue_changed_;
  std::deque<DialerEvent> eventCh;
  bool closeCh = false;  // stop signal
  std::thread loop_;     // the running loop, joined by Stop
  std::mutex stop_mu_;   // a second Stop waits for the first

  std::shared_mutex mu;  // over the three handlers
  StateChangeHandler onStateChange;
  PathShortageHandler onPathShortage;
  CloseSessionHandler onCloseSession;
};

}  // namespace zelto::j6
