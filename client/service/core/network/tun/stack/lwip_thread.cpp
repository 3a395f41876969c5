#include "client/service/core/network/tun/stack/lwip_thread.h"

#include <pthread.h>

#include <mutex>

#include "client/service/core/network/tun/stack/lwip.h"

namespace {

// lwIP's thread routine as tcpip_init hands it to the port: kept, so that each owner runs it on a thread of
// its own. lwIP initialises its state (this routine's message box included) once per process.
lwip_thread_fn routine = nullptr;
void* routine_arg = nullptr;
std::once_flag initialised;

// The routine's thread ends here, at a message it handles under lwIP's core lock.
void EndThread(void*) {
  UNLOCK_TCPIP_CORE();
  pthread_exit(nullptr);
}

}  // namespace

// The port's thread creation, in place of the distribution's: it only keeps the routine, which LwipThread
// runs on a thread it can join.
sys_thread_t sys_thread_new(const char* /*name*/, lwip_thread_fn function, void* arg, int /*stacksize*/,
                            int /*prio*/) {
  routine = function;
  routine_arg = arg;
  return nullptr;
}

namespace zelto::tun {

LwipThread::LwipThread() {
  std::call_once(initialised, [] { tcpip_init(nullptr, nullptr); });
  end_message_ = tcpip_callbackmsg_new(&EndThread, nullptr);
  thread_ = std::thread([] { routine(routine_arg); });
  pthread_setname_np(thread_.native_handle(), "lwip-tcpip");
}

LwipThread::~LwipThread() {
  // A full message box refuses the prepared message; the blocking post then waits for room.
  if (end_message_ == nullptr || tcpip_callbackmsg_trycallback(end_message_) != ERR_OK) {
    (void)tcpip_callback(&EndThread, nullptr);
  }
  thread_.join();
  if (end_message_ != nullptr) tcpip_callbackmsg_delete(end_message_);
}

}  // namespace zelto::tun
