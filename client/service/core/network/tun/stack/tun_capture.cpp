/*
 * Opens the TUN adapter, builds the packet stack on its descriptor, and tears both down stack
 * first, adapter second. startTunDevice records the kernel's name for the adapter under name_mu_
 * and gives the stack a logger matched to the service level. stopTunDevice destroys the stack on
 * its own thread and waits up to destroy_wait_. On a timeout it hands the adapter to that thread,
 * which closes it after the stack is gone, and keeps the thread for the next stop or the
 * destructor to join.
 */
#include "client/service/core/network/tun/stack/tun_capture.h"

#include <pthread.h>

#include <condition_variable>
#include <thread>

#include "client/service/log/level.h"

namespace zelto::tun {

namespace {

void beforeCreateTunDevice() {
  log::Debug("[windows-tun] using static GUID: %v", kAdapterGuid);
}

// A stack being destroyed on a thread of its own, and the adapter it runs on when stopTunDevice stopped
// waiting for it.
struct Destruction {
  std::mutex mu;
  std::condition_variable finished;
  // Set under mu by the destroyer and read by the wait's predicate, so a notification sent before
  // the wait begins is not lost.
  bool done = false;
  std::unique_ptr<TunDevice> abandoned_device;
};

void CloseDevice(TunDevice& device) {
  log::Debug("[route-tun] Closing TUN device %s", device.Name());
  (void)device.Close();
}

}  // namespace

common::Result<std::unique_ptr<TunDevice>> createPlatformTunDevice(const std::string& name, int mtu) {
  beforeCreateTunDevice();
  return TunDevice::Open(name, mtu, kAdapterType);
}

std::shared_ptr<log::StackLogger> configureStackLogLevel() {
  const log::Level service = log::ParseLevel(log::GetSettings().level);
  int minimum = 2;  // TRACE and DEBUG: INFO
  // A service at WARN gives minimum 3, which the test shows writes WARN and drops INFO; ERROR
  // gives 4.
  if (service == log::Level::Info || service == log::Level::Warn) minimum = 3;
  if (service == log::Level::Error) minimum = 4;
  auto logger = log::GetStackLoggerWithLevel(minimum);
  if (!logger) {
    log::Warn("[route-tun] Service logger not ready, network stack keeps its default logger");
    return nullptr;
  }
  log::Debug("[route-tun] Network stack uses the shared logger at service level %s",
             log::LevelName(static_cast<int>(service)));
  return logger;
}

TunCapture::TunCapture(std::string requested_name, std::chrono::milliseconds destroy_wait)
    : requested_name_(std::move(requested_name)),
      destroy_wait_(destroy_wait),
      device_name_(requested_name_) {}

TunCapture::~TunCapture() {
  if (stack_ || device_) stopTunDevice();
  // Runs even when nothing is open, because destroying a joinable std::thread calls
  // std::terminate.
  JoinLaggingDestroyer();
}

void TunCapture::JoinLaggingDestroyer() {
  if (!lagging_destroyer_.joinable()) return;
  log::Debug("[route-tun] Waiting for the earlier network stack destruction");
  lagging_destroyer_.join();
}

common::Status TunCapture::startTunDevice(const boost::asio::any_io_executor& executor,
                                          const std::shared_ptr<FlowHandler>& handler) {
  auto logger = configureStackLogLevel();
  auto device = createPlatformTunDevice(requested_name_, kMtu);
  if (!device) return device.error();
  device_ = std::move(device.value());
  {
    std::lock_guard lock(name_mu_);
    // A kernel name pattern such as "zt%d" comes back as the name the kernel chose, for example
    // "zt0".
    if (device_->Name() != device_name_) {
      log::Info("[route-tun] TUN device name updated: %s -> %s", device_name_, device_->Name());
      device_name_ = device_->Name();
    }
  }
  log::Debug("[route-tun] TUN device name: %s", device_->Name());

  Stack::Options options;
  options.mtu = device_->Mtu();
  options.executor = executor;
  options.handler = handler;
  options.logger = std::move(logger);
  auto stack = Stack::Create(device_->Fd(), std::move(options));
  // The adapter is closed and reset, so a failed start leaves HasDevice false.
  if (!stack) {
    (void)device_->Close();
    device_.reset();
    return stack.error();
  }
  stack_ = std::move(stack.value());
  log::Info("[route-tun] Network stack created: %s://%s", "tun", device_->Name());
  return {};
}

void TunCapture::stopTunDevice() {
  // Empties lagging_destroyer_ first, since move-assigning a new thread onto a joinable one calls
  // std::terminate.
  JoinLaggingDestroyer();
  if (stack_) {
    log::Debug("[route-tun] Destroying network stack");
    auto destruction = std::make_shared<Destruction>();
    std::thread destroyer([destruction, stack = std::move(stack_)]() mutable {
      pthread_setname_np(pthread_self(), "stack-destroy");
      // The stack is destroyed and released before done is set, so done means the stack object is
      // gone.
      stack->Destroy();
      stack.reset();
      std::lock_guard lock(destruction->mu);
      destruction->done = true;
      // Abandoned earlier: the adapter could be closed only now that the stack thread has ended.
      if (destruction->abandoned_device) CloseDevice(*destruction->abandoned_device);
      destruction->finished.notify_all();
    });
    std::unique_lock lock(destruction->mu);
    // With the predicate, a timeout still returns true if the destroyer finished in time; a zero
    // wait only checks done once.
    if (destruction->finished.wait_for(lock, destroy_wait_, [&] { return destruction->done; })) {
      lock.unlock();
      destroyer.join();
      log::Debug("[route-tun] Network stack stopped");
    } else {
      log::Warn("[route-tun] Network stack destroy timeout, forcing continue");
      // The adapter is handed over while mu is held and done is still false, so the destroyer,
      // once it gets the lock, is the one side that closes it.
      destruction->abandoned_device = std::move(device_);
      lock.unlock();
      lagging_destroyer_ = std::move(destroyer);
    }
  }
  if (device_) {
    CloseDevice(*device_);
    device_.reset();
  }
  log::Info("[route-tun] TUN device stopped");
}

std::string TunCapture::DeviceName() const {
  std::lock_guard lock(name_mu_);
  return device_name_;
}

bool TunCapture::HasDevice() const {
  return device_ != nullptr;
}

}  // namespace zelto::tun
