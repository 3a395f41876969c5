// The kernel's records of TCP sockets (sock_diag over netlink): one socket asked by its two ends, the
// listener behind an address, or every socket on a port, with the processes that hold one. Plain addresses
// and no event loop, so the desktop program asks the same way the service does.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelto::platform::linux_backend {

// A netlink socket of one request and its answer, closed at the end of the scope.
class NetlinkQuery {
 public:
  explicit NetlinkQuery(int protocol);
  ~NetlinkQuery();
  NetlinkQuery(const NetlinkQuery&) = delete;
  NetlinkQuery& operator=(const NetlinkQuery&) = delete;

  bool Send(const void* request, std::size_t size) const;

  // The kernel has queued its answer (or the next part of a dump) by the time the request (or the previous
  // receive) returns: never wait for one. An answer larger than `buffer` counts as none.
  std::size_t Receive(std::span<char> buffer) const;

 private:
  int fd_;
};

// One end of a TCP connection: an IPv4 address (first 4 bytes) or an IPv6 one, and a port.
struct TcpEnd {
  sa_family_t family = AF_INET;
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;

  bool operator==(const TcpEnd&) const = default;
};

// The end of a numeric address ("127.0.0.1", "::1"); an IPv4-mapped IPv6 address reads as IPv4.
std::optional<TcpEnd> ParseTcpEnd(std::string_view address, std::uint16_t port);
std::string AddressText(const TcpEnd& end);

struct TcpSocketRecord {
  TcpEnd own;
  TcpEnd peer;
  std::uint8_t state = 0;  // TCP_ESTABLISHED, TCP_LISTEN, ...
  uid_t uid = 0;
  // 0 when no process holds the socket: a connection not accepted yet, or a closed one (its uid then reads
  // as root's, whoever made it).
  std::uint64_t inode = 0;
};

enum class DiagLookup { kFound, kNone, kFailed };

// The socket whose own end is `own` and whose peer is `peer`, bound to `device` (0: to none).
DiagLookup FindTcpSocket(const TcpEnd& own, const TcpEnd& peer, TcpSocketRecord& found, unsigned device = 0);

// The listener that takes connections to `own`: bound to its address or to the wildcard one, and to `device`
// (0: to none).
DiagLookup FindTcpListener(const TcpEnd& own, TcpSocketRecord& found, unsigned device = 0);

// Every socket whose own port is `port`, IPv4 and IPv6; nullopt when the kernel could not be asked.
std::optional<std::vector<TcpSocketRecord>> TcpSocketsOnPort(std::uint16_t port);

// How many open files the search for a socket's processes looks at, over all processes: any account may open
// a million (5 to 25 us each to read), and the search runs while the service fails to start. A desktop
// machine holds a few thousand; past the bound the search ends and says so.
inline constexpr std::size_t kHolderSearchFiles = 32768;

struct SocketHolders {
  std::vector<pid_t> pids;
  bool searched_all = true;  // false: the search reached its bound, later processes were not looked at
};

// The processes holding the socket `inode` open, from /proc/<pid>/fd: only those this process may look into,
// within the first kHolderSearchFiles files, the processes of `owner` (the socket's uid) looked at first.
SocketHolders ProcessesHoldingSocket(std::uint64_t inode, uid_t owner);

}  // namespace zelto::platform::linux_backend
