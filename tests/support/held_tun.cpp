/*
 * Opens /dev/net/tun and attaches the descriptor to a TUN device of the given name with TUNSETIFF,
 * so the device exists as long as the descriptor stays open; the destructor closes it.
 */
#include "tests/support/held_tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace zelto::testing {

HeldTun::HeldTun(const std::string& name) {
  fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd_ < 0) throw std::runtime_error(std::string("open /dev/net/tun: ") + std::strerror(errno));
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  // The request was zeroed, so copying at most IFNAMSIZ - 1 bytes keeps the name terminated;
  // longer names are cut short.
  std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd_, TUNSETIFF, &request) != 0) {
    const int err = errno;
    close(fd_);
    throw std::runtime_error("TUNSETIFF " + name + ": " + std::strerror(err));
  }
}

HeldTun::~HeldTun() {
  close(fd_);
}

}  // namespace zelto::testing
