/*
 * Finds TCP sockets through the kernel's sock_diag netlink interface, and the processes that hold
 * them through /proc. A single lookup sends one inet_diag request for an exact pair of ends, or
 * for a listener, and then checks that the answer really matches. TcpSocketsOnPort instead dumps
 * IPv4 and then IPv6 sockets on one port. Ends are kept as TcpEnd, and IPv4-mapped IPv6 addresses
 * are turned into plain IPv4 on the way in, so the same end compares equal whichever family
 * reported it. ProcessesHoldingSocket takes a record's inode and owner and scans /proc/<pid>/fd
 * links for that socket within a fixed file budget.
 */
#include "client/service/core/platform/linux/socket_diag.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace zelto::platform::linux_backend {

namespace {

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 request;
};

// One answer to a single request; every part of a dump fits too (the kernel fills at most 32 KiB a part).
constexpr std::size_t kSingleAnswerSize = 1024;
// The dump buffer is 64 KiB, twice the largest part the kernel sends. DumpFamily allocates it on
// the heap rather than the stack.
constexpr std::size_t kDumpPartSize = 64 * 1024;

struct DirectoryCloser {
  void operator()(DIR* directory) const { closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

TcpEnd Unmapped(TcpEnd end) {
  if (end.family == AF_INET6 && std::memcmp(end.address.data(), kV4MappedPrefix.data(), 12) == 0) {
    std::array<std::uint8_t, 16> v4{};
    std::memcpy(v4.data(), end.address.data() + 12, 4);
    end = {.family = AF_INET, .address = v4, .port = end.port};
  }
  return end;
}

// Copies 4 bytes for AF_INET and 16 for any other family, then converts the port to host order.
TcpEnd TakeEnd(std::uint8_t family, const __be32 (&words)[4], __be16 port) {
  TcpEnd end{.family = family, .address = {}, .port = ntohs(port)};
  std::memcpy(end.address.data(), words, family == AF_INET ? 4 : 16);
  return Unmapped(end);
}

void PutEnd(const TcpEnd& end, __be32 (&words)[4], __be16& port) {
  std::memcpy(words, end.address.data(), end.family == AF_INET ? 4 : 16);
  port = htons(end.port);
}

// Setting every bit of idiag_states asks about sockets in any state. Both cookies are NOCOOKIE, so
// the kernel matches by the ends and by `device` (0 for any). The request's family comes from
// `own` alone.
DiagRequest RequestFor(const TcpEnd& own, const TcpEnd& peer, unsigned device = 0) {
  DiagRequest message{};
  message.header.nlmsg_len = sizeof(message);
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = own.family;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  PutEnd(own, message.request.id.idiag_src, message.request.id.idiag_sport);
  PutEnd(peer, message.request.id.idiag_dst, message.request.id.idiag_dport);
  message.request.id.idiag_if = device;
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return message;
}

TcpSocketRecord RecordOf(const inet_diag_msg& found) {
  return {.own = TakeEnd(found.idiag_family, found.id.idiag_src, found.id.idiag_sport),
          .peer = TakeEnd(found.idiag_family, found.id.idiag_dst, found.id.idiag_dport),
          .state = found.idiag_state,
          .uid = found.idiag_uid,
          .inode = found.idiag_inode};
}

// The record of one message of an answer; nullptr for anything else.
const inet_diag_msg* DiagRecord(const nlmsghdr* message) {
  // A message too short to hold an inet_diag_msg is rejected, so no field is read past its end.
  if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
    return nullptr;
  }
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
}

// The single request's answer: a record, none (ENOENT) or a failure.
DiagLookup AskOne(const DiagRequest& request, TcpSocketRecord& found) {
  const NetlinkQuery diag(NETLINK_SOCK_DIAG);
  if (!diag.Send(&request, sizeof(request))) return DiagLookup::kFailed;
  // Aligned for nlmsghdr so the cast below is valid. AskOne looks only at the first message of the
  // answer.
  alignas(nlmsghdr) std::array<char, kSingleAnswerSize> answer{};
  const std::size_t size = diag.Receive(answer);
  const auto* message = reinterpret_cast<const nlmsghdr*>(answer.data());
  // Receive gives 0 on an error, on a datagram larger than the buffer, or when nothing has arrived
  // yet because it does not wait. All of these count as failed.
  if (size == 0 || !NLMSG_OK(message, size)) return DiagLookup::kFailed;
  if (message->nlmsg_type == NLMSG_ERROR) {
    if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return DiagLookup::kFailed;
    // ENOENT means no such socket. Every other kernel error counts as failed.
    return static_cast<const nlmsgerr*>(NLMSG_DATA(message))->error == -ENOENT ? DiagLookup::kNone
                                                                               : DiagLookup::kFailed;
  }
  const inet_diag_msg* record = DiagRecord(message);
  if (record == nullptr) return DiagLookup::kFailed;
  found = RecordOf(*record);
  return DiagLookup::kFound;
}

// One family's sockets on `port` (the kernel filters on the port), added to `records`.
bool DumpFamily(sa_family_t family, std::uint16_t port, std::vector<TcpSocketRecord>& records) {
  // `port` goes in as the source port with a zero address, and the peer is an empty end of the
  // same family.
  DiagRequest request = RequestFor({.family = family, .address = {}, .port = port}, {.family = family});
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  const NetlinkQuery diag(NETLINK_SOCK_DIAG);
  if (!diag.Send(&request, sizeof(request))) return false;
  auto part = std::make_unique<std::array<char, kDumpPartSize>>();
  // A dump ends with NLMSG_DONE; every part is there when asked for, so a missing one is a failure.
  for (;;) {
    std::size_t size = diag.Receive(*part);
    // With no data, an error or a truncated part, the whole dump fails rather than returning a
    // partial list.
    if (size == 0) return false;
    for (auto* message = reinterpret_cast<const nlmsghdr*>(part->data()); NLMSG_OK(message, size);
         message = NLMSG_NEXT(message, size)) {
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) return false;
      if (const inet_diag_msg* record = DiagRecord(message)) {
        TcpSocketRecord found = RecordOf(*record);
        // Each record is checked against `port` again before it is kept.
        if (found.own.port == port) records.push_back(found);
      }
    }
  }
}

}  // namespace

// fd_ stays negative if the socket cannot be made; Send then returns false, so the query fails
// without a system call.
NetlinkQuery::NetlinkQuery(int protocol) : fd_(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, protocol)) {}

NetlinkQuery::~NetlinkQuery() {
  if (fd_ >= 0) ::close(fd_);
}

bool NetlinkQuery::Send(const void* request, std::size_t size) const {
  if (fd_ < 0) return false;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  return ::sendto(fd_, request, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) ==
         static_cast<ssize_t>(size);
}

std::size_t NetlinkQuery::Receive(std::span<char> buffer) const {
  // MSG_TRUNC makes recv return the datagram's full length. A datagram longer than the buffer
  // therefore shows up as a size above buffer.size() and gives 0 rather than a cut-off answer.
  const ssize_t received = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
  return received > 0 && static_cast<std::size_t>(received) <= buffer.size()
             ? static_cast<std::size_t>(received)
             : 0;
}

std::optional<TcpEnd> ParseTcpEnd(std::string_view address, std::uint16_t port) {
  const std::string text(address);
  TcpEnd end{.family = AF_INET, .address = {}, .port = port};
  if (::inet_pton(AF_INET, text.c_str(), end.address.data()) == 1) return end;
  end.family = AF_INET6;
  if (::inet_pton(AF_INET6, text.c_str(), end.address.data()) == 1) return Unmapped(end);
  return std::nullopt;
}

// IPv6 is bracketed, e.g. "[::1]", so a port can follow it. Text that cannot be formatted gives
// "?".
std::string AddressText(const TcpEnd& end) {
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(end.family, end.address.data(), text, sizeof(text)) == nullptr) return "?";
  return end.family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
}

DiagLookup FindTcpSocket(const TcpEnd& own, const TcpEnd& peer, TcpSocketRecord& found, unsigned device) {
  // Ends of different families never name one socket, so the kernel is not asked.
  if (own.family != peer.family) return DiagLookup::kNone;
  TcpSocketRecord record;
  const DiagLookup outcome = AskOne(RequestFor(own, peer, device), record);
  if (outcome != DiagLookup::kFound) return outcome;
  // Without a socket of the pair the kernel answers with a listener on `own`'s port: not the one asked for.
  if (record.state == TCP_LISTEN || record.own != own || record.peer != peer) return DiagLookup::kNone;
  found = record;
  return DiagLookup::kFound;
}

DiagLookup FindTcpListener(const TcpEnd& own, TcpSocketRecord& found, unsigned device) {
  // No peer: no connection matches, so the kernel looks for the listener connections to `own` reach.
  TcpSocketRecord record;
  // An all-zero peer of the same family stands for "no peer".
  const DiagLookup outcome = AskOne(RequestFor(own, {.family = own.family}, device), record);
  if (outcome != DiagLookup::kFound) return outcome;
  // Only state and port are checked, so a listener bound to a wildcard address still counts for a
  // specific `own` address.
  if (record.state != TCP_LISTEN || record.own.port != own.port) return DiagLookup::kNone;
  found = record;
  return DiagLookup::kFound;
}

std::optional<std::vector<TcpSocketRecord>> TcpSocketsOnPort(std::uint16_t port) {
  std::vector<TcpSocketRecord> records;
  // IPv4 is dumped first, then IPv6. If either dump fails, the whole answer is nullopt and any
  // records gathered so far are dropped.
  if (!DumpFamily(AF_INET, port, records) || !DumpFamily(AF_INET6, port, records)) return std::nullopt;
  return records;
}

namespace {

// The running processes, those of `owner` first: the account that made a socket is the one likely to hold
// it, and another account's many open files must not use up the search before its processes come.
std::vector<pid_t> ProcessesOwnerFirst(uid_t owner) {
  std::vector<pid_t> owners, others;
  const Directory processes(opendir("/proc"));
  // If /proc cannot be opened, the list is empty and the search finds no holders.
  if (!processes) return owners;
  while (const dirent* process = readdir(processes.get())) {
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    // Only entries whose whole name is a positive number are processes; "self" and other entries
    // are skipped.
    if (pid <= 0 || *end != '\0') continue;
    struct stat info {};
    const std::string folder = "/proc/" + std::string(process->d_name);
    // A process whose folder cannot be stat'ed, e.g. because it has exited, goes to the others.
    const bool owned = ::stat(folder.c_str(), &info) == 0 && info.st_uid == owner;
    (owned ? owners : others).push_back(static_cast<pid_t>(pid));
  }
  owners.insert(owners.end(), others.begin(), others.end());
  return owners;
}

}  // namespace

SocketHolders ProcessesHoldingSocket(std::uint64_t inode, uid_t owner) {
  SocketHolders holders;
  // Inode 0 names no socket, so no search is made.
  if (inode == 0) return holders;
  const std::string wanted = "socket:[" + std::to_string(inode) + "]";
  // One budget covers files across all processes, not each process separately.
  std::size_t files_left = kHolderSearchFiles;
  for (const pid_t pid : ProcessesOwnerFirst(owner)) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    const Directory files(opendir(folder.c_str()));
    if (!files) continue;  // gone, or not ours to look into
    while (const dirent* file = readdir(files.get())) {
      if (file->d_name[0] == '.') continue;
      // When the budget runs out, the pids found so far are kept and searched_all is set to false.
      if (files_left == 0) {
        holders.searched_all = false;
        return holders;
      }
      --files_left;
      char target[64];
      const std::string link = folder + "/" + file->d_name;
      // readlink does not add a terminating zero, so only `length` bytes are compared. A target
      // longer than 64 bytes is cut short and cannot equal "socket:[<inode>]", which is at most 29
      // bytes.
      const ssize_t length = ::readlink(link.c_str(), target, sizeof(target));
      if (length > 0 && std::string_view(target, static_cast<std::size_t>(length)) == wanted) {
        holders.pids.push_back(pid);
        // One matching descriptor is enough to list the process, so its remaining files are not
        // read.
        break;
      }
    }
  }
  return holders;
}

}  // namespace zelto::platform::linux_backend
