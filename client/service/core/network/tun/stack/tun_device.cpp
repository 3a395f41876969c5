/*
 * Creates a Linux TUN interface through /dev/net/tun with virtio-net headers and offloads, then
 * configures it over a datagram socket's ioctls and rtnetlink. Open holds the descriptor in a
 * ScopedFd, so any failing step closes it and takes the half-built interface with it. Only after
 * every step succeeds is the descriptor released into a TunDevice. Close swaps the descriptor to
 * -1, so a repeated call or the destructor does nothing.
 */
#include "client/service/core/network/tun/stack/tun_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "client/service/common/format.h"
#include "client/service/core/network/tun/stack/vnet_header.h"

namespace zelto::tun {

namespace {

// Queue between the kernel and our reader; a burst of many small datagrams overflows the default 500.
constexpr int kTxQueueLen = 4096;

// Builds "what name: reason" and attaches err. For example, SysError("set MTU of", "zt0", EINVAL)
// gives "set MTU of zt0: Invalid argument".
common::Error SysError(std::string_view what, const std::string& name, int err) {
  return common::Error(common::Sprintf("%s %s: %s", what, name, std::strerror(err))).WithErrno(err);
}

class ScopedFd {
 public:
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The adapter type is shown as the link's alias; rtnetlink is the only interface that sets it within
// the caller's network namespace.
common::Status SetAlias(const std::string& name, unsigned index, std::string_view alias) {
  ScopedFd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (sock.get() < 0) return SysError("netlink socket for", name, errno);
  struct Request {
    nlmsghdr header;
    ifinfomsg info;
    std::array<char, 256> attrs;
  } request{};
  auto* attr = reinterpret_cast<rtattr*>(request.attrs.data());
  attr->rta_type = IFLA_IFALIAS;
  // Worked example: a 9-byte alias gives rta_len 13, aligned to 16. nlmsg_len is NLMSG_LENGTH(16)
  // = 32 plus 16, giving 48.
  attr->rta_len = static_cast<unsigned short>(RTA_LENGTH(alias.size()));
  std::memcpy(RTA_DATA(attr), alias.data(), alias.size());
  request.header.nlmsg_len =
      static_cast<std::uint32_t>(NLMSG_LENGTH(sizeof(ifinfomsg)) + RTA_ALIGN(attr->rta_len));
  request.header.nlmsg_type = RTM_NEWLINK;
  // NLM_F_ACK makes the kernel answer with an NLMSG_ERROR message even on success, which the recv
  // below waits for.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  request.info.ifi_family = AF_UNSPEC;
  request.info.ifi_index = static_cast<int>(index);
  if (::send(sock.get(), &request, request.header.nlmsg_len, 0) < 0)
    return SysError("set alias of", name, errno);
  std::array<char, 1024> reply{};
  const ssize_t n = ::recv(sock.get(), reply.data(), reply.size(), 0);
  // A reply too short to hold an error message is reported as EIO.
  if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) return SysError("set alias of", name, EIO);
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply.data());
  if (header->nlmsg_type == NLMSG_ERROR) {
    // The kernel stores a negated errno; 0 is the plain acknowledgement.
    const int err = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
    if (err != 0) return SysError("set alias of", name, err);
  }
  return {};
}

common::Status Configure(const std::string& name, int mtu, std::string_view alias) {
  ScopedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return SysError("control socket for", name, errno);
  ifreq ifr{};
  // ifr was zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays NUL-terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) return SysError("set MTU of", name, errno);
  ifr.ifr_qlen = kTxQueueLen;
  if (::ioctl(sock.get(), SIOCSIFTXQLEN, &ifr) < 0) return SysError("set queue length of", name, errno);
  // The MTU, queue length and index share one union in ifreq, so each ioctl reuses ifr while the
  // name stays in place.
  if (::ioctl(sock.get(), SIOCGIFINDEX, &ifr) < 0) return SysError("index of", name, errno);
  const auto index = static_cast<unsigned>(ifr.ifr_ifindex);
  if (auto status = SetAlias(name, index, alias); !status) return status;
  // Reads the current flags so that setting IFF_UP keeps the others. Bringing the link up comes
  // last, after the MTU, queue length and alias are set.
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return SysError("flags of", name, errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return SysError("bring up", name, errno);
  return {};
}

}  // namespace

common::Result<std::unique_ptr<TunDevice>> TunDevice::Open(const std::string& name, int mtu,
                                                           std::string_view alias) {
  // The kernel's name field holds 15 characters plus a NUL, so longer names are refused before any
  // descriptor is opened.
  if (name.size() >= IFNAMSIZ) return SysError("create adapter", name, ENAMETOOLONG);
  ScopedFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return SysError("open /dev/net/tun for", name, errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  // On success the kernel writes the name it chose back into ifr.ifr_name.
  if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return SysError("create adapter", name, errno);
  int header_len = kVnetHeaderLen;
  if (::ioctl(fd.get(), TUNSETVNETHDRSZ, &header_len) < 0) return SysError("set header of", name, errno);
  // With these offloads the kernel may pass packets with partial checksums and TCP segments larger
  // than the MTU, described in each packet's virtio-net header.
  if (::ioctl(fd.get(), TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) < 0)
    return SysError("set offloads of", name, errno);
  std::string actual(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
  // On failure fd's destructor closes the descriptor, which removes the interface.
  if (auto status = Configure(actual, mtu, alias); !status) return status.error();
  return std::unique_ptr<TunDevice>(new TunDevice(fd.release(), std::move(actual), mtu));
}

TunDevice::~TunDevice() {
  (void)Close();
}

common::Status TunDevice::Close() {
  if (fd_ < 0) return {};
  // The descriptor is cleared before close, so a failed close is not retried by a later call or
  // the destructor.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) < 0) return SysError("close adapter", name_, errno);
  return {};
}

}  // namespace zelto::tun
