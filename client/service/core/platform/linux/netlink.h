// A route netlink socket through libmnl: one request with its acknowledgement, or one dump.
#pragma once

#include <linux/netlink.h>

#include <array>
#include <functional>

#include "client/service/common/error.h"

struct mnl_socket;

namespace zelto::platform::linux_backend {

// Room for one request message: requests carry a header and a few small attributes.
struct RequestBuffer {
  alignas(nlmsghdr) std::array<char, 512> bytes{};
};

// Calls `visit` for each attribute of `message` after its fixed header of `header_size` bytes.
void ForEachAttribute(const nlmsghdr* message, unsigned header_size,
                      const std::function<void(const nlattr*)>& visit);

class NetlinkSocket {
 public:
  // A socket bound to the given multicast groups (RTMGRP_*; 0 for requests only). Fails with the errno.
  static common::Result<NetlinkSocket> Open(unsigned groups = 0);

  NetlinkSocket(NetlinkSocket&& other) noexcept;
  NetlinkSocket& operator=(NetlinkSocket&&) = delete;
  ~NetlinkSocket();

  // Sends `request` (flags get NLM_F_REQUEST | NLM_F_ACK) and answers 0 or the kernel's errno.
  int Request(nlmsghdr* request);

  // Sends a dump request and calls `on_message` for every reply message. Answers 0 or the errno; a dump
  // the kernel marks as interrupted by a concurrent change is started over (a few times) first.
  int Dump(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& on_message);

  int fd() const;

 private:
  explicit NetlinkSocket(mnl_socket* socket) : socket_(socket) {}
  int DumpOnce(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& on_message, bool& interrupted);

  mnl_socket* socket_;
  unsigned sequence_ = 0;
};

}  // namespace zelto::platform::linux_backend
