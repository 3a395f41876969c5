// A loopback HTTP server written as a script in tests/tools, started for one test: the script binds
// 127.0.0.1 on a port the system picks and prints that port as its first line. Ended by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelto::testing {

class ScriptServer {
 public:
  // Runs `python3 tests/tools/<script> <arguments...>`; throws when it does not report its port.
  ScriptServer(const std::string& script, const std::vector<std::string>& arguments);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  // "http://127.0.0.1:<port>"
  const std::string& BaseUrl() const { return base_url_; }
  // Ends the server now (also done at destruction).
  void Stop();

 private:
  pid_t pid_ = -1;
  std::string base_url_;
};

}  // namespace zelto::testing
