/*
 * Creates and removes named network namespaces with the ip tool under /run/netns, and moves
 * threads in and out of them with setns. ScopedNetns first clears leftovers of dead processes with
 * its tag, then adds a uniquely named namespace with lo up. ScopedNetnsEntry switches only the
 * calling thread and returns it through a saved descriptor of its own namespace.
 */
#include "tests/support/netns_fixture.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace zelto::testing {
namespace {

constexpr const char* kNetnsDir = "/run/netns";

std::string Joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

int OpenNamespace(const std::string& name) {
  const std::string path = std::string(kNetnsDir) + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  return fd;
}

// Namespaces "<tag>-<pid>-<n>" whose process is gone were left by a test that crashed.
void RemoveLeftovers(std::string_view tag) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(kNetnsDir, ec)) {
    const std::string name = entry.path().filename().string();
    const std::string prefix = std::string(tag) + "-";
    // rfind at position 0 is a prefix test.
    if (name.rfind(prefix, 0) != 0) continue;
    // atoi stops at the dash after the pid, so "zgw-1234-0" gives 1234.
    const pid_t pid = static_cast<pid_t>(std::atoi(name.c_str() + prefix.size()));
    if (pid > 0 && kill(pid, 0) != 0 && errno == ESRCH) RunProgram({"ip", "netns", "del", name});
  }
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // With no file actions the child shares the caller's standard streams.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // waitpid is retried when a signal interrupts it; a child ended by a signal answers -1.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Ip(std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{"ip"};
  for (std::string_view arg : args) argv.emplace_back(arg);
  if (RunProgram(argv) != 0) throw std::runtime_error("failed: " + Joined(argv));
}

ScopedNetns::ScopedNetns(std::string_view tag) {
  // One counter serves every tag in the process, so two namespaces made at once get different
  // names, e.g. zgw-1234-0 and zgw-1234-1.
  static std::atomic<int> counter{0};
  RemoveLeftovers(tag);
  name_ = std::string(tag) + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  Ip({"netns", "add", name_});
  // lo starts down in a new namespace and is brought up so local addresses work.
  Ip({"-n", name_, "link", "set", "lo", "up"});
}

ScopedNetns::~ScopedNetns() {
  RunProgram({"ip", "netns", "del", name_});
}

void ScopedNetns::Sysctl(std::string_view key, std::string_view value) const {
  const std::string path = "/proc/sys/" + std::string(key);
  // The file is written from a thread inside this namespace, since /proc/sys/net shows the
  // settings of the writer's namespace.
  const bool written = RunInNetns(*this, [&] {
    std::ofstream file(path);
    file << value;
    file.close();
    // Closing first makes a failed flush show in the stream state.
    return static_cast<bool>(file);
  });
  if (!written) throw std::runtime_error("cannot write " + path + " in " + name_);
}

ScopedNetnsEntry::ScopedNetnsEntry(const ScopedNetns& ns) {
  // thread-self rather than self saves this thread's own namespace, which can differ from the
  // process's.
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) throw std::runtime_error(std::string("open own netns: ") + std::strerror(errno));
  const int target = OpenNamespace(ns.name());
  const int entered = setns(target, CLONE_NEWNET);
  // errno is saved before close can overwrite it.
  const int err = errno;
  close(target);
  if (entered != 0) {
    close(original_);
    throw std::runtime_error("setns " + ns.name() + ": " + std::strerror(err));
  }
}

ScopedNetnsEntry::~ScopedNetnsEntry() {
  (void)setns(original_, CLONE_NEWNET);
  close(original_);
}

}  // namespace zelto::testing
