#include "tests/support/script_server.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "tests/support/test_support.h"

extern char** environ;

namespace zelto::testing {

ScriptServer::ScriptServer(const std::string& script, const std::vector<std::string>& arguments) {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> words = {"python3", (ToolsDir() / script).string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + script);
  }
  FILE* reader = fdopen(out[0], "r");
  char line[32] = {};
  const bool got_port = reader != nullptr && std::fgets(line, sizeof line, reader) != nullptr;
  if (reader != nullptr) {
    std::fclose(reader);
  } else {
    close(out[0]);
  }
  if (!got_port) {
    Stop();
    throw std::runtime_error(script + " reported no port");
  }
  base_url_ = "http://127.0.0.1:" + std::to_string(std::stoi(line));
}

ScriptServer::~ScriptServer() {
  Stop();
}

void ScriptServer::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace zelto::testing
