// The threads of this process, as the kernel lists them under /proc/self/task.
#pragma once

#include <string>
#include <vector>

namespace zelto::debug {

struct ThreadInfo {
  int id = 0;        // the kernel's thread id
  std::string name;  // as set with pthread_setname_np, else the program's name
  char state = '?';  // R running, S sleeping, D waiting on I/O, ... (proc(5))
};

// Ordered by thread id. A thread that ends while the list is read is left out.
std::vector<ThreadInfo> ListThreads();

}  // namespace zelto::debug
