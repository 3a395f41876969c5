/*
 * Carries the plain-socket transport for upstream DNS. ParseAddress turns an IP-literal
 * "host:port" into a socket address. PlainSocketDialer::Dial creates a close-on-exec socket, runs
 * the optional control hook, connects, and wraps the descriptor in a SocketConnection. That
 * connection's Read and Write each wait in poll until the deadline. BlockingStream presents such a
 * connection as an UpstreamStream whose coroutines finish within the blocking call. It either owns
 * the connection and closes it, or borrows it and leaves it open.
 */
#include "client/service/core/dns/upstream_dialer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "client/service/common/format.h"
#include "client/service/common/net_errors.h"

namespace zelto::dns {
namespace {

using common::Error;
using common::Errorf;
using common::Result;

// Keeps errno on the error so callers can test the code, not only the text.
Error ErrnoError(const char* operation, int err) {
  return Error(common::Sprintf("%s: %s", operation, std::strerror(err))).WithErrno(err);
}

// The storage fits IPv4 or IPv6; length tells connect which family was filled in.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::optional<SocketAddress> ParseAddress(const std::string& address) {
  const size_t colon = address.rfind(':');
  // No colon, or an empty port after it, is rejected.
  if (colon == std::string::npos || colon + 1 == address.size()) return std::nullopt;
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9' || port > 65535) return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port > 65535) return std::nullopt;

  SocketAddress result;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&result.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&result.storage);
  // Only IP literals are accepted; a host name fails both parses because no lookup is done. v4 and
  // v6 alias the same storage, and only the matching family's fields are written.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    result.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    result.length = sizeof(sockaddr_in6);
  } else {
    return std::nullopt;
  }
  return result;
}

// A connected socket whose reads and writes wait with poll until the deadline; nothing here takes a
// lock, so a slow upstream holds up only its own query.
class SocketConnection final : public UpstreamConnection {
 public:
  // Owns fd from here on; the destructor closes it.
  SocketConnection(int fd, bool datagram) : fd_(fd), datagram_(datagram) {}
  ~SocketConnection() override { Close(); }

  // Until this is called the deadline is the maximum time point, so waits have no bound.
  void SetDeadline(Deadline deadline) override { deadline_ = deadline; }

  Result<size_t> Read(std::span<uint8_t> buffer) override {
    if (auto ready = WaitFor(POLLIN); !ready) return ready.error();
    // MSG_TRUNC makes recv report a datagram's full length, so an oversize reply is seen, not cut.
    const ssize_t n = recv(fd_, buffer.data(), buffer.size(), datagram_ ? MSG_TRUNC : 0);
    if (n < 0) return ErrnoError("recv", errno);
    // For a stream no flag is passed, so n never exceeds the buffer. For a datagram, a 1500-byte
    // reply read into a 512-byte buffer reports 1500 and becomes an error.
    if (datagram_ && static_cast<size_t>(n) > buffer.size()) {
      return Error(common::Sprintf("datagram of %d bytes exceeds the %d-byte buffer", n, buffer.size()));
    }
    return static_cast<size_t>(n);
  }

  Result<size_t> Write(std::span<const uint8_t> data) override {
    size_t written = 0;
    // A stream loops until every byte is sent. A datagram is sent once. The extra clause lets an
    // empty datagram still be sent once, instead of the loop never starting.
    while (written < data.size() || (datagram_ && written == 0 && data.empty())) {
      if (auto ready = WaitFor(POLLOUT); !ready) return ready.error();
      // MSG_NOSIGNAL turns a peer that closed a stream into EPIPE rather than a SIGPIPE that would
      // end the process.
      const ssize_t n = send(fd_, data.data() + written, data.size() - written, MSG_NOSIGNAL);
      if (n < 0) {
        // Retries go back through WaitFor, so the deadline still bounds them.
        if (errno == EINTR || errno == EAGAIN) continue;
        return ErrnoError("send", errno);
      }
      written += static_cast<size_t>(n);
      // A datagram goes out whole or not at all, so it is never re-sent from the middle.
      if (datagram_) break;
    }
    return written;
  }

  // Safe to call twice; fd_ = -1 makes later reads and writes fail with kClosed.
  void Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int DatagramSocket() const override { return datagram_ ? fd_ : -1; }

 private:
  // The time left is recomputed on every pass, so EINTR or an early wake-up never stretches the
  // total wait past the deadline.
  common::Status WaitFor(short events) {
    if (fd_ < 0) return Error("use of closed connection", common::ErrorKind::kClosed);
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return common::DeadlineExceeded();
      pollfd entry{fd_, events, 0};
      // duration_cast truncates, so 10.7 ms left becomes 10. The added millisecond keeps poll from
      // waking just short of the deadline and looping once more.
      const int ready = poll(&entry, 1, static_cast<int>(left.count()) + 1);
      // Error and hang-up events also count as ready; the recv or send that follows reports them.
      if (ready > 0) return {};
      if (ready < 0 && errno != EINTR) return ErrnoError("poll", errno);
    }
  }

  int fd_;
  bool datagram_;
  Deadline deadline_ = Deadline::max();
};

// Each coroutine runs the blocking call to the end before it completes, so the thread that awaits
// it blocks.
class BlockingConnectionStream final : public UpstreamStream {
 public:
  BlockingConnectionStream(UpstreamConnection& connection, ConnectionPtr owned)
      : connection_(connection), owned_(std::move(owned)) {}

  void SetDeadline(Deadline deadline) override { connection_.SetDeadline(deadline); }
  boost::asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buffer) override {
    co_return connection_.Read(buffer);
  }
  boost::asio::awaitable<common::Status> Write(std::span<const uint8_t> data) override {
    Result<size_t> written = connection_.Write(data);
    if (!written) co_return written.error();
    if (*written != data.size()) co_return Error("short write");
    co_return common::Status();
  }
  void Close() override {
    // A borrowed connection stays open; only an owned one is closed here.
    if (owned_) owned_->Close();
  }

 private:
  UpstreamConnection& connection_;
  ConnectionPtr owned_;  // empty when borrowed
};

}  // namespace

StreamPtr BlockingStream(ConnectionPtr connection) {
  // The reference is taken before the pointer is moved. The object itself does not move, so the
  // reference stays valid.
  UpstreamConnection& held = *connection;
  return std::make_unique<BlockingConnectionStream>(held, std::move(connection));
}

StreamPtr BlockingStream(UpstreamConnection& borrowed) {
  return std::make_unique<BlockingConnectionStream>(borrowed, nullptr);
}

Result<ConnectionPtr> PlainSocketDialer::Dial(const std::string& address, bool datagram) const {
  const std::optional<SocketAddress> target = ParseAddress(address);
  if (!target) return Errorf("invalid address %s", address);
  // The family comes from the parsed address. SOCK_CLOEXEC keeps the descriptor out of child
  // processes, such as resolvers spawned by tests.
  const int fd = socket(target->storage.ss_family, (datagram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return ErrnoError("socket", errno);
  const auto* target_address = reinterpret_cast<const sockaddr*>(&target->storage);
  if (control_) {
    // The hook runs before connect. On failure no connection owns the descriptor yet, so it is
    // closed here.
    if (common::Status controlled = control_(fd, *target_address); !controlled) {
      ::close(fd);
      return controlled.error();
    }
  }
  if (connect(fd, target_address, target->length) != 0) {
    // errno is saved first, because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return ErrnoError("connect", err);
  }
  // For UDP, connect only fixes the peer and sends nothing; the kernel then delivers only
  // datagrams from that peer.
  return ConnectionPtr(std::make_unique<SocketConnection>(fd, datagram));
}

Result<ConnectionPtr> PlainSocketDialer::DialUdp(const std::string& address) {
  return Dial(address, true);
}

Result<ConnectionPtr> PlainSocketDialer::DialTcp(const std::string& address) {
  return Dial(address, false);
}

}  // namespace zelto::dns
