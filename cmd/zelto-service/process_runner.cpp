#include "cmd/zelto-service/process_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "client/service/common/format.h"

namespace zelto::cmd {
namespace {

// Both ends of a pipe, closed when it goes out of scope.
struct Pipe {
  int read_end = -1;
  int write_end = -1;
  Pipe() = default;
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end = fds[0];
    write_end = fds[1];
    return true;
  }
  void CloseRead() {
    if (read_end >= 0) ::close(read_end);
    read_end = -1;
  }
  void CloseWrite() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// In the child between fork and execv only async-signal-safe calls are allowed. An exec failure reports its
// errno through `exec_error`, which execv closes on success.
[[noreturn]] void ExecChild(const char* path, char* const argv[], const Pipe& out, const Pipe& err,
                            const Pipe& exec_error) {
  sigset_t none;
  sigemptyset(&none);
  // The parent may block its stop signals; the helper must stay interruptible.
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Descriptors other modules opened without O_CLOEXEC (log files, sockets) stay with us.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (::dup2(out.write_end, STDOUT_FILENO) >= 0 && ::dup2(err.write_end, STDERR_FILENO) >= 0) {
    ::execv(path, argv);
  }
  const int error = errno;
  [[maybe_unused]] ssize_t ignored = ::write(exec_error.write_end, &error, sizeof error);
  ::_exit(127);
}

// Reads both pipes until the child has closed them.
void CollectOutput(int out_fd, int err_fd, ProgramOutput& output) {
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&output.out, &output.err};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open;
      }
    }
  }
}

common::Result<int> WaitForExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return common::Error(common::Sprintf("wait: %s", std::strerror(errno))).WithErrno(errno);
  }
  if (WIFSIGNALED(status)) return common::Error(common::Sprintf("signal: %s", strsignal(WTERMSIG(status))));
  return WEXITSTATUS(status);
}

}  // namespace

common::Result<ProgramOutput> RunProgram(const std::filesystem::path& program,
                                         const std::vector<std::string>& arguments) {
  const std::string path = program.string();
  if (!program.is_absolute()) return common::Errorf("%s: not an absolute path", path);

  // Everything the child needs is prepared before fork.
  std::vector<std::string> words{path};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);

  Pipe out, err, exec_error;
  if (!out.Open() || !err.Open() || !exec_error.Open()) return common::PathError("pipe", path, errno);
  const pid_t pid = ::fork();
  if (pid < 0) return common::PathError("fork", path, errno);
  if (pid == 0) ExecChild(path.c_str(), argv.data(), out, err, exec_error);

  out.CloseWrite();
  err.CloseWrite();
  exec_error.CloseWrite();
  ProgramOutput output;
  CollectOutput(out.read_end, err.read_end, output);
  int exec_errno = 0;
  const bool exec_failed = ::read(exec_error.read_end, &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  const common::Result<int> exit_code = WaitForExit(pid);
  if (exec_failed) return common::PathError("exec", path, exec_errno);
  if (!exit_code) return common::Errorf("%s: %w", path, exit_code.error());
  output.exit_code = *exit_code;
  return output;
}

}  // namespace zelto::cmd
