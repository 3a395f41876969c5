#include "client/service/core/platform/port_holder.h"

#include <netinet/tcp.h>

#include <algorithm>

#include "client/service/core/platform/linux/socket_diag.h"

namespace zelto::platform {

namespace {

// A few pids, then a count: the processes sharing one socket may be any number.
constexpr std::size_t kNamedPids = 3;

std::string NamedProcesses(const std::vector<pid_t>& pids) {
  if (pids.empty()) return ", pid not visible";
  std::string text = pids.size() == 1 ? ", pid" : ", pids";
  for (std::size_t i = 0; i < std::min(pids.size(), kNamedPids); ++i) text += " " + std::to_string(pids[i]);
  if (pids.size() > kNamedPids) text += " and " + std::to_string(pids.size() - kNamedPids) + " more";
  return text;
}

}  // namespace

std::string DescribePortHolder(std::uint16_t port) {
  using linux_backend::TcpSocketRecord;
  const auto sockets = linux_backend::TcpSocketsOnPort(port);
  if (!sockets) return {};
  // A socket no process holds (inode 0: not accepted yet, or closed) reads as root's whoever made it.
  auto held = [](const TcpSocketRecord& record) { return record.inode != 0; };
  auto listening = [&held](const TcpSocketRecord& record) {
    return held(record) && record.state == TCP_LISTEN;
  };
  auto holder = std::find_if(sockets->begin(), sockets->end(), listening);
  if (holder == sockets->end()) holder = std::find_if(sockets->begin(), sockets->end(), held);
  if (holder == sockets->end()) return {};
  std::string text = "uid " + std::to_string(holder->uid);
  const auto processes = linux_backend::ProcessesHoldingSocket(holder->inode, holder->uid);
  text += NamedProcesses(processes.pids);
  if (!processes.searched_all) {
    text += "; processes past the first " + std::to_string(linux_backend::kHolderSearchFiles) +
            " open files not looked at";
  }
  return text;
}

}  // namespace zelto::platform
