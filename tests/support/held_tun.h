// A TUN device ("wintun777" in the service) that a test holds open: it exists, and can be up, while the
// object lives. Made in the calling thread's network namespace.
#pragma once

#include <string>

namespace zelto::testing {

class HeldTun {
 public:
  // Throws std::runtime_error when /dev/net/tun cannot make the device.
  explicit HeldTun(const std::string& name);
  ~HeldTun();
  HeldTun(const HeldTun&) = delete;
  HeldTun& operator=(const HeldTun&) = delete;

  // Packets the kernel routes into the device are read from here (no packet-information header).
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace zelto::testing
