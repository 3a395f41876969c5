// Clients run as another user, for tests of who may call the service's loopback servers. Needs root: the
// program runs through setpriv with that user and group id and no supplementary groups.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelto::testing {

// A program started as `uid`; its standard output is captured. The destructor waits for it, killing it
// first when it is still running.
class ProcessAsUser {
 public:
  ProcessAsUser(uid_t uid, const std::vector<std::string>& argv);
  ~ProcessAsUser();
  ProcessAsUser(const ProcessAsUser&) = delete;
  ProcessAsUser& operator=(const ProcessAsUser&) = delete;

  // Waits for the program to end (at most 10 s, then it is killed) and returns what it wrote.
  std::string Finish();

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

// The curl command that sends `method` to `url` (with `body` when not empty) and prints only the answer's
// status code, "000" when none came within 5 s.
std::vector<std::string> CurlStatusCommand(const std::string& method, const std::string& url,
                                           const std::string& body = "");

// Runs that command as `uid` and returns the status code.
int HttpStatusAsUser(uid_t uid, const std::string& method, const std::string& url,
                     const std::string& body = "");

}  // namespace zelto::testing
