// The adapter and the stack built on it, started and stopped together: the device and stack slots of
// the traffic-capture package and the device name that survives a stop.
//
//   TunCapture capture;
//   if (auto status = capture.startTunDevice(executor, relay); !status) ...
//   ...
//   capture.stopTunDevice();   // at most destroy_wait, then the adapter is gone
//
// startTunDevice and stopTunDevice are serialised by the caller (the VPN manager's operation lock) and
// run on control threads, never on the io_context.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/service/common/error.h"
#include "client/service/core/network/tun/stack/flow.h"
#include "client/service/core/network/tun/stack/stack.h"
#include "client/service/core/network/tun/stack/tun_device.h"
#include "client/service/log/log.h"

namespace zelto::tun {

inline constexpr char kDeviceName[] = "wintun777";
inline constexpr char kAdapterType[] = "Zelto VPN";
inline constexpr char kAdapterGuid[] = "{7FE5A4A1-1326-40E2-974C-EF617156ACA8}";
inline constexpr int kMtu = 1350;

// Opens the adapter `name` with `mtu` (the Wintun adapter's stand-in).
common::Result<std::unique_ptr<TunDevice>> createPlatformTunDevice(const std::string& name, int mtu);

// The stack's logger for the service's current level (INFO from TRACE and DEBUG, WARN from INFO and WARN,
// ERROR from ERROR); empty while the service's logger is not set up.
std::shared_ptr<log::StackLogger> configureStackLogLevel();

class TunCapture {
 public:
  // `requested_name` is the name asked for at each start; the device name starts as that.
  explicit TunCapture(std::string requested_name = kDeviceName,
                      std::chrono::milliseconds destroy_wait = std::chrono::seconds(5));
  ~TunCapture();
  TunCapture(const TunCapture&) = delete;
  TunCapture& operator=(const TunCapture&) = delete;

  // Opens the adapter and builds the stack on it; flows go to `handler` on `executor`. On failure nothing
  // stays open.
  common::Status startTunDevice(const boost::asio::any_io_executor& executor,
                                const std::shared_ptr<FlowHandler>& handler);
  // Destroys the stack (waiting at most destroy_wait), then closes the adapter. A stack that takes longer
  // is left to finish on a thread of this capture ("stack-destroy"), which closes the adapter once the stack
  // thread has ended, so the descriptor is never closed under a reader still using it. That thread is joined
  // by the next stop and by the destructor.
  void stopTunDevice();

  // The adapter's name: the one asked for, or the one the adapter reported at the last start.
  std::string DeviceName() const;
  bool HasDevice() const;

 private:
  // Waits for a destruction an earlier stop left running.
  void JoinLaggingDestroyer();

  const std::string requested_name_;
  const std::chrono::milliseconds destroy_wait_;
  mutable std::mutex name_mu_;
  std::string device_name_;
  std::unique_ptr<TunDevice> device_;
  std::unique_ptr<Stack> stack_;
  std::thread lagging_destroyer_;  // a destruction that outlasted destroy_wait
};

}  // namespace zelto::tun
