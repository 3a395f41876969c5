/*
 * Wraps a libmnl route-netlink socket. Open binds it to multicast groups; Request sends one
 * acknowledged request and waits for the reply; Dump runs a dump and passes each message to a
 * callback. Every request takes the next value of the socket's sequence counter, and mnl_cb_run
 * checks replies against it and the socket's port id. Dump reruns a dump the kernel flags with
 * NLM_F_DUMP_INTR, up to kDumpAttempts times, and delivers only the final attempt's messages.
 */
#include "client/service/core/platform/linux/netlink.h"

#include <libmnl/libmnl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

namespace zelto::platform::linux_backend {
namespace {

// After this many attempts, the last one's messages are delivered even if it too was interrupted.
constexpr int kDumpAttempts = 5;
constexpr std::size_t kReceiveSize = 32768;

// Carries the callback and the interrupted flag through libmnl's single void* data argument.
struct DumpContext {
  const std::function<void(const nlmsghdr*)>* on_message;
  bool* interrupted;
};

int DumpCallback(const nlmsghdr* message, void* data) {
  auto* context = static_cast<DumpContext*>(data);
  // One flagged message marks the whole attempt; the message is still passed on.
  if ((message->nlmsg_flags & NLM_F_DUMP_INTR) != 0) *context->interrupted = true;
  (*context->on_message)(message);
  return MNL_CB_OK;
}

int VisitAttribute(const nlattr* attribute, void* data) {
  (*static_cast<const std::function<void(const nlattr*)>*>(data))(attribute);
  return MNL_CB_OK;
}

}  // namespace

void ForEachAttribute(const nlmsghdr* message, unsigned header_size,
                      const std::function<void(const nlattr*)>& visit) {
  // The const_cast only fits libmnl's void* parameter; VisitAttribute calls the function through a
  // const pointer.
  mnl_attr_parse(message, header_size, VisitAttribute,
                 const_cast<std::function<void(const nlattr*)>*>(&visit));
}

common::Result<NetlinkSocket> NetlinkSocket::Open(unsigned groups) {
  mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (socket == nullptr) return common::Error("netlink socket").WithErrno(errno);
  if (mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) < 0) {
    // errno is saved before mnl_socket_close, which could overwrite it.
    const int err = errno;
    mnl_socket_close(socket);
    return common::Error("netlink bind").WithErrno(err);
  }
  return NetlinkSocket(socket);
}

NetlinkSocket::NetlinkSocket(NetlinkSocket&& other) noexcept
    : socket_(other.socket_), sequence_(other.sequence_) {
  // Nulling the source stops its destructor closing the socket now owned here.
  other.socket_ = nullptr;
}

NetlinkSocket::~NetlinkSocket() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

int NetlinkSocket::fd() const {
  return mnl_socket_get_fd(socket_);
}

int NetlinkSocket::Request(nlmsghdr* request) {
  // NLM_F_ACK makes the kernel answer even on success with an error message carrying 0. mnl_cb_run
  // turns that into MNL_CB_STOP, so 0 is returned.
  request->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  request->nlmsg_seq = ++sequence_;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return errno;
  std::vector<char> buffer(kReceiveSize);
  const unsigned port = mnl_socket_get_portid(socket_);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (n < 0) return errno;
    const int r = mnl_cb_run(buffer.data(), n, request->nlmsg_seq, port, nullptr, nullptr);
    // A nonzero kernel error reply comes back as MNL_CB_ERROR with errno set from it.
    if (r == MNL_CB_ERROR) return errno;
    if (r == MNL_CB_STOP) return 0;
  }
}

int NetlinkSocket::DumpOnce(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& on_message,
                            bool& interrupted) {
  // Flags are assigned, not ORed, so any the caller set are replaced.
  request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request->nlmsg_seq = ++sequence_;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return errno;
  std::vector<char> buffer(kReceiveSize);
  const unsigned port = mnl_socket_get_portid(socket_);
  DumpContext context{&on_message, &interrupted};
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
    if (n < 0) return errno;
    const int r = mnl_cb_run(buffer.data(), n, request->nlmsg_seq, port, DumpCallback, &context);
    if (r == MNL_CB_ERROR) return errno;
    // NLMSG_DONE ends the dump with MNL_CB_STOP.
    if (r == MNL_CB_STOP) return 0;
  }
}

int NetlinkSocket::Dump(nlmsghdr* request, const std::function<void(const nlmsghdr*)>& on_message) {
  // Messages are collected per attempt so an interrupted dump leaves no half-read state behind.
  std::vector<std::vector<char>> messages;
  auto collect = [&messages](const nlmsghdr* message) {
    const char* begin = reinterpret_cast<const char*>(message);
    messages.emplace_back(begin, begin + message->nlmsg_len);
  };
  for (int attempt = 1;; ++attempt) {
    messages.clear();
    bool interrupted = false;
    // Each attempt resends the request under a fresh sequence number. An error returns at once and
    // delivers nothing.
    const int err = DumpOnce(request, collect, interrupted);
    if (err != 0) return err;
    // With kDumpAttempts at 5, interrupted attempts 1 to 4 are retried; an interrupted fifth
    // attempt still breaks out and keeps its messages.
    if (!interrupted || attempt == kDumpAttempts) break;
  }
  // on_message sees copies of the messages, and only once all attempts are over.
  for (const auto& message : messages) on_message(reinterpret_cast<const nlmsghdr*>(message.data()));
  return 0;
}

}  // namespace zelto::platform::linux_backend
