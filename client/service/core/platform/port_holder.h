// Who holds a TCP port the service could not listen on, for the line the service exits with: the owner of a
// socket on the port as the kernel reports it, and the processes holding it where this process can see them.
#pragma once

#include <cstdint>
#include <string>

namespace zelto::platform {

// "uid 65534, pid 812" (a listener first, else any socket a process holds on the port; "pid not visible"
// when no process shows it; "pids 812 813 814 and 297 more" when many share it; the search for its processes
// is bounded, and the text says when it stopped short); empty when no process's socket is on the port.
std::string DescribePortHolder(std::uint16_t port);

}  // namespace zelto::platform
