/*
 * Traces the route to an IPv4 address by sending ICMP echo requests at rising TTLs on a raw
 * socket. traceICMP opens and filters the socket and binds it to the physical interface. For each
 * TTL it then sends up to `retries` requests, each with a fresh sequence number. AwaitReply polls
 * the socket alongside a StopEvent and keeps only the messages MatchProbeReply accepts as answers
 * to that exact request. Each TTL yields one Hop, passed to onHop.
 */
#include "client/service/core/traceroute/icmp_probe.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "client/service/common/format.h"
#include "client/service/core/network/tun/dial/bound_dialer.h"
#include "client/service/log/log.h"

namespace zelto::traceroute {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kEchoReply = 0;
constexpr uint8_t kDestinationUnreachable = 3;
constexpr uint8_t kEchoRequest = 8;
constexpr uint8_t kTimeExceeded = 11;
constexpr size_t kEchoDataBytes = 56;
constexpr size_t kIcmpHeaderBytes = 8;
// The raw socket's type filter (linux/icmp.h, whose includes clash with net/if.h).
constexpr int kIcmpFilterOption = 1;

// Computes the Internet checksum: big-endian 16-bit words are summed, carries are folded back in,
// and the result is inverted. An odd last byte counts as a high byte. Example: a request with id 0
// and sequence 1 sums to 0x0801, so its checksum is 0xF7FE.
uint16_t Checksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += uint32_t{bytes.back()} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// The IPv4 header length of `packet`, or 0 when it is no IPv4 header that fits.
size_t IpHeaderLength(std::span<const uint8_t> packet) {
  if (packet.size() < 20 || (packet[0] >> 4) != 4) return 0;
  // The low nibble counts 32-bit words: a first byte of 0x45 gives 20 bytes, and 0x46 gives 24. A
  // length under 20 or longer than the packet gives 0.
  const size_t length = (packet[0] & 0x0F) * 4u;
  return length >= 20 && length <= packet.size() ? length : 0;
}

// Identifier and sequence sit big-endian at bytes 4–7 in both requests and replies, so one test
// serves both.
bool IsOurEcho(std::span<const uint8_t> icmp, uint16_t id, uint16_t sequence) {
  return icmp.size() >= kIcmpHeaderBytes && Read16(&icmp[4]) == id && Read16(&icmp[6]) == sequence;
}

// A descriptor that turns readable once `stop` is requested, so a poll ends on it.
class StopEvent {
 public:
  // If a stop was already requested, std::stop_callback runs during construction, so the
  // descriptor is readable from the start. If eventfd fails, the descriptor is -1: nothing is
  // written, poll ignores that entry, and only the per-attempt stop checks remain.
  explicit StopEvent(const std::stop_token& stop)
      : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), wake_(stop, [fd = fd_.fd()] {
          const uint64_t one = 1;
          if (fd >= 0) (void)!write(fd, &one, sizeof one);
        }) {}
  int fd() const { return fd_.fd(); }

 private:
  class OwnedFd {
   public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
      if (fd_ >= 0) close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int fd() const { return fd_; }

   private:
    int fd_;
  };

  OwnedFd fd_;
  std::stop_callback<std::function<void()>> wake_;  // goes before the descriptor it writes to
};

const char* TypeName(uint8_t type) {
  switch (type) {
    case kTimeExceeded:
      return "Time Exceeded";
    case kEchoReply:
      return "Echo Reply";
    case kDestinationUnreachable:
      return "Destination Unreachable";
    default:
      return nullptr;
  }
}

class RawSocket {
 public:
  explicit RawSocket(int fd) : fd_(fd) {}
  ~RawSocket() {
    if (fd_ >= 0) close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Reply {
  in_addr from{};
  Duration rtt{0};
  uint8_t type = 0;
};

// Reads until a message answers the probe, the deadline passes or `stopped` turns readable.
std::optional<Reply> AwaitReply(int fd, const StopEvent& stopped, int ttl, in_addr target, uint16_t id,
                                uint16_t sequence, Clock::time_point sent, Clock::time_point deadline) {
  uint8_t buffer[1500];
  for (;;) {
    // Rounding up keeps a sub-millisecond remainder from becoming a zero-wait poll. The deadline
    // is fixed per request, so non-matching messages use up the same budget.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::array<pollfd, 2> fds{{{fd, POLLIN, 0}, {stopped.fd(), POLLIN, 0}}};
    const int ready = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    // A stop takes precedence over a packet that is ready at the same moment.
    if (ready == 0 || (fds[1].revents & POLLIN) != 0) return std::nullopt;
    if (ready < 0) {
      if (errno == EINTR) continue;
      log::Debug("[traceroute] TTL %d: read failed: %v", ttl, common::Error(std::strerror(errno)));
      return std::nullopt;
    }
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t n =
        recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &from_length);
    const auto rtt = Clock::now() - sent;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      log::Debug("[traceroute] TTL %d: read failed: %v", ttl, common::Error(std::strerror(errno)));
      return std::nullopt;
    }
    const std::span<const uint8_t> packet(buffer, static_cast<size_t>(n));
    if (IpHeaderLength(packet) == 0) {
      log::Debug("[traceroute] TTL %d: parse failed: %v", ttl, common::Error("message too short"));
      continue;
    }
    // A raw ICMP socket also receives messages meant for other processes and for earlier attempts.
    // These are skipped, and the wait goes on.
    if (auto type = MatchProbeReply(packet, target, id, sequence)) {
      return Reply{from.sin_addr, std::chrono::duration_cast<Duration>(rtt), *type};
    }
  }
}

std::string AddressText(in_addr address) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof text);
  return text;
}

}  // namespace

std::vector<uint8_t> BuildEchoRequest(uint16_t id, uint16_t sequence) {
  // The message is an 8-byte header plus 56 zero data bytes, 64 in all. The checksum field is
  // still zero when the sum is taken, as the sum requires.
  std::vector<uint8_t> message(kIcmpHeaderBytes + kEchoDataBytes, 0);
  message[0] = kEchoRequest;
  message[4] = static_cast<uint8_t>(id >> 8);
  message[5] = static_cast<uint8_t>(id);
  message[6] = static_cast<uint8_t>(sequence >> 8);
  message[7] = static_cast<uint8_t>(sequence);
  const uint16_t sum = Checksum(message);
  message[2] = static_cast<uint8_t>(sum >> 8);
  message[3] = static_cast<uint8_t>(sum);
  return message;
}

std::optional<uint8_t> MatchProbeReply(std::span<const uint8_t> packet, in_addr target, uint16_t id,
                                       uint16_t sequence) {
  const size_t header = IpHeaderLength(packet);
  // Byte 9 is the protocol. Anything that is not ICMP, or has no room for an ICMP header after the
  // IP header, is refused.
  if (header == 0 || packet[9] != IPPROTO_ICMP || packet.size() < header + kIcmpHeaderBytes)
    return std::nullopt;
  const auto icmp = packet.subspan(header);
  const uint8_t type = icmp[0];
  if (type == kEchoReply) {
    // An echo reply counts only when its source (bytes 12–15) is the target itself.
    if (std::memcmp(&packet[12], &target, 4) != 0) return std::nullopt;
    return IsOurEcho(icmp, id, sequence) ? std::optional(type) : std::nullopt;
  }
  if (type != kTimeExceeded && type != kDestinationUnreachable) return std::nullopt;
  // The quoted datagram: our request's IP header and at least the first 8 bytes of its ICMP message.
  const auto quoted = icmp.subspan(kIcmpHeaderBytes);
  const size_t quoted_header = IpHeaderLength(quoted);
  if (quoted_header == 0 || quoted[9] != IPPROTO_ICMP || quoted.size() < quoted_header + kIcmpHeaderBytes) {
    return std::nullopt;
  }
  // The quoted destination (bytes 16–19) must be the target. A router's answer therefore needs at
  // least 20 + 8 + 20 + 8 = 56 bytes.
  if (std::memcmp(&quoted[16], &target, 4) != 0) return std::nullopt;
  const auto request = quoted.subspan(quoted_header);
  return request[0] == kEchoRequest && IsOurEcho(request, id, sequence) ? std::optional(type) : std::nullopt;
}

ProbeOutcome traceICMP(in_addr target, const HopCallback& onHop, int maxHops, Duration timeout, int retries,
                       ReverseLookups& names, const std::stop_token& stop) {
  ProbeOutcome outcome;
  RawSocket socket_fd(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
  if (socket_fd.fd() < 0) {
    outcome.error =
        common::Errorf("failed to create ICMP socket (requires administrator): %w",
                       common::Error(std::string("socket: ") + std::strerror(errno)).WithErrno(errno));
    return outcome;
  }
  const int fd = socket_fd.fd();
  // Only replies, time-outs and unreachables reach us (our own requests on loopback stay out).
  const uint32_t filter = ~((1u << kEchoReply) | (1u << kDestinationUnreachable) | (1u << kTimeExceeded));
  setsockopt(fd, SOL_RAW, kIcmpFilterOption, &filter, sizeof filter);
  // Probes leave through the physical interface even while the VPN carries the default routes.
  if (auto bound = tun::DefaultDialer().Control(fd, boost::asio::ip::address_v4(ntohl(target.s_addr)));
      !bound) {
    outcome.error = common::Errorf("failed to bind ICMP socket: %w", bound.error());
    return outcome;
  }

  const auto id = static_cast<uint16_t>(getpid() & 0xFFFF);
  uint16_t sequence = 0;
  sockaddr_in destination{};
  destination.sin_family = AF_INET;
  destination.sin_addr = target;

  const StopEvent stopped(stop);
  for (int ttl = 1; ttl <= maxHops; ++ttl) {
    if (stop.stop_requested()) {
      outcome.error = common::Error("trace stopped");
      break;
    }
    Hop hop;
    hop.TTL = ttl;
    std::optional<Reply> reply;
    // With retries of 0 or less, no request is sent and each hop is recorded as a timeout.
    for (int attempt = 0; attempt < retries && !reply && !stop.stop_requested(); ++attempt) {
      const bool ttl_set = setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) == 0;
      const int ttl_errno = errno;
      // Bumped for every attempt, even one whose TTL could not be set, so a late answer to an
      // earlier attempt does not match the current one.
      ++sequence;
      if (!ttl_set) {
        log::Warn("[traceroute] Failed to set TTL %d: %v", ttl, common::Error(std::strerror(ttl_errno)));
        continue;
      }
      const std::vector<uint8_t> request = BuildEchoRequest(id, sequence);
      const auto sent = Clock::now();
      if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&destination),
                 sizeof destination) < 0) {
        log::Debug("[traceroute] TTL %d: send failed: %v", ttl, common::Error(std::strerror(errno)));
        continue;
      }
      reply = AwaitReply(fd, stopped, ttl, target, id, sequence, sent, sent + timeout);
    }
    if (!reply) {
      hop.Timeout = true;
      log::Debug("[traceroute] TTL %d: timeout", ttl);
    } else {
      hop.IP = AddressText(reply->from);
      hop.RTT = reply->rtt;
      hop.RTTMs =
          static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(reply->rtt).count()) /
          1000;
      if (const char* name = TypeName(reply->type)) {
        log::Debug("[traceroute] TTL %d: %s (%s) RTT=%v", ttl, hop.IP, name, hop.RTT);
      } else {
        log::Debug("[traceroute] TTL %d: %s (Type %v) RTT=%v", ttl, hop.IP, int{reply->type}, hop.RTT);
      }
      hop.Hostname = names.Lookup(reply->from);
    }
    outcome.hops.push_back(hop);
    if (onHop) onHop(hop);
    // The trace ends once the target itself answers, with an echo reply or an unreachable. A run
    // that reaches maxHops returns its hops with no error.
    if (!hop.Timeout && reply->from.s_addr == target.s_addr) break;
  }
  return outcome;
}

}  // namespace zelto::traceroute
