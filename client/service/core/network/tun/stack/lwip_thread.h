// lwIP's own thread ("lwip-tcpip"), which runs its timers (retransmissions, delayed acknowledgements) and
// the callbacks posted to it. The service owns one while it runs; every Stack needs one running.
//
//   LwipThread lwip;         // lwIP initialised (the first time in the process) and its thread started
//   ...                      // stacks come and go
//   // ~LwipThread: the thread ends and is joined; lwIP's state stays for a later owner
//
// lwIP cannot be shut down: its state is made once per process and outlives the thread, so a later owner
// starts the same thread routine again on it.
#pragma once

#include <thread>

struct tcpip_callback_msg;

namespace zelto::tun {

class LwipThread {
 public:
  LwipThread();
  // Ends the thread at its next message and joins it.
  ~LwipThread();
  LwipThread(const LwipThread&) = delete;
  LwipThread& operator=(const LwipThread&) = delete;

 private:
  tcpip_callback_msg* end_message_ = nullptr;
  std::thread thread_;
};

}  // namespace zelto::tun
