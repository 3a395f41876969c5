#include "client/service/core/platform/port_holder.h"

#include <netinet/tcp.h>

#include <algorithm>

#include "client/service/core/platform/linux/socket_diag.h"

namespace zelto::platform {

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
  const auto processes = linux_backend::ProcessesHoldingSocket(holder->inode);
  if (processes.empty()) return text + ", pid not visible";
  text += processes.size() == 1 ? ", pid " : ", pids ";
  for (std::size_t i = 0; i < processes.size(); ++i)
    text += (i == 0 ? "" : " ") + std::to_string(processes[i]);
  return text;
}

}  // namespace zelto::platform
