#include "tests/support/other_user.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

extern char** environ;

namespace zelto::testing {

namespace {

constexpr auto kRunLimit = std::chrono::seconds(10);

}  // namespace

ProcessAsUser::ProcessAsUser(uid_t uid, const std::vector<std::string>& argv) {
  const std::string id = std::to_string(uid);
  std::vector<std::string> command{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                   "--"};
  command.insert(command.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& arg : command) args.push_back(arg.data());
  args.push_back(nullptr);

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
  const int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  output_ = pipe_ends[0];
  if (spawned != 0) {
    pid_ = -1;
    throw std::runtime_error("spawn setpriv");
  }
}

ProcessAsUser::~ProcessAsUser() {
  Finish();
  if (output_ >= 0) ::close(output_);
}

std::string ProcessAsUser::Finish() {
  std::string output;
  if (pid_ < 0) return output;
  const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd readable{.fd = output_, .events = POLLIN, .revents = 0};
    if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(output_, chunk, sizeof(chunk));
    if (n <= 0) break;  // the program closed its output: it has ended or is ending
    output.append(chunk, static_cast<std::size_t>(n));
  }
  if (std::chrono::steady_clock::now() >= deadline) ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return output;
}

std::vector<std::string> CurlStatusCommand(const std::string& method, const std::string& url,
                                           const std::string& body) {
  std::vector<std::string> command{"/usr/bin/curl", "-q",         "-s", "-g", "-o",   "/dev/null", "-w",
                                   "%{http_code}",  "--max-time", "5",  "-X", method, url};
  if (!body.empty()) {
    command.push_back("--data-binary");
    command.push_back(body);
  }
  return command;
}

int HttpStatusAsUser(uid_t uid, const std::string& method, const std::string& url, const std::string& body) {
  ProcessAsUser curl(uid, CurlStatusCommand(method, url, body));
  const std::string status = curl.Finish();
  try {
    return std::stoi(status);
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace zelto::testing
