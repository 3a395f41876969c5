// The virtual adapter as a Linux TUN device (/dev/net/tun, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR): IP
// packets in both directions through one descriptor, each behind a virtio-net header (vnet_header.h),
// with checksum and TCP segmentation offloads on. The device exists while the descriptor is open, so closing
// it removes the adapter, as closing a Wintun adapter does.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::tun {

class TunDevice {
 public:
  // Creates the device `name` (a kernel pattern such as "zt%d" also works), sets its MTU, its queue
  // length and its alias (the adapter type), and brings it up. The descriptor is non-blocking.
  static common::Result<std::unique_ptr<TunDevice>> Open(const std::string& name, int mtu,
                                                         std::string_view alias);
  ~TunDevice();
  TunDevice(const TunDevice&) = delete;
  TunDevice& operator=(const TunDevice&) = delete;

  // The name the kernel gave the device.
  const std::string& Name() const { return name_; }
  int Mtu() const { return mtu_; }
  int Fd() const { return fd_; }
  // Closes the descriptor, which removes the device; later calls do nothing.
  common::Status Close();

 private:
  TunDevice(int fd, std::string name, int mtu) : fd_(fd), name_(std::move(name)), mtu_(mtu) {}
  int fd_;
  std::string name_;
  int mtu_;
};

}  // namespace zelto::tun
