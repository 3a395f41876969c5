// Needs root: the holders are processes of another account, and one may hold more files than the default.
#include "client/service/core/platform/port_holder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/service/core/platform/linux/socket_diag.h"

namespace zelto::platform {
namespace {

constexpr uid_t kNobody = 65534;
constexpr uid_t kAnotherAccount = 65533;

// A loopback listener of `account` held by `processes` processes of that account, each with `files` other
// open files below it (the listener comes last, where a search through each process's files ends). They
// end with the object.
class SharedListener {
 public:
  SharedListener(std::size_t processes, std::size_t files, uid_t account = kNobody) : account_(account) {
    int listener = -1;
    // The kernel records the file-system uid of the thread that makes a socket as its owner.
    std::thread([&] {
      setfsuid(account);
      listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }).join();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 4) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no listener";
    }
    port_ = ntohs(address.sin_port);
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    for (std::size_t i = 0; i < processes; ++i) Start(listener, files, ready[1]);
    close(ready[1]);
    close(listener);
    // Each process writes a byte once it holds the listener; an end of file first means one failed.
    std::size_t started = 0;
    for (char byte = 0; started < pids_.size() && read(ready[0], &byte, 1) == 1;) ++started;
    close(ready[0]);
    EXPECT_EQ(started, pids_.size()) << "a holder did not start";
  }
  ~SharedListener() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }

  std::uint16_t port() const { return port_; }
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  // Only system calls after the fork: this process has other threads.
  void Start(int listener, std::size_t files, int ready) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const rlimit limit{files + 64, files + 64};
      const int null_file = open("/dev/null", O_RDONLY);
      bool ok = setrlimit(RLIMIT_NOFILE, &limit) == 0 && null_file >= 0;
      for (std::size_t i = 1; ok && i < files; ++i) ok = dup(null_file) >= 0;
      ok = ok && fcntl(listener, F_DUPFD, static_cast<int>(files + 8)) >= 0 && close(listener) == 0 &&
           setresgid(account_, account_, account_) == 0 && setresuid(account_, account_, account_) == 0;
      if (ok) (void)!write(ready, "1", 1);
      close(ready);
      _exit(ok ? (pause(), 0) : 1);
    }
    pids_.push_back(pid);
  }

  uid_t account_;
  std::uint16_t port_ = 0;
  std::vector<pid_t> pids_;
};

// The pids a text names: the numbers after "pid" or "pids", up to " and N more" or ";".
std::vector<pid_t> NamedPids(const std::string& text) {
  std::smatch named;
  std::vector<pid_t> pids;
  if (!std::regex_search(text, named, std::regex(R"(, pids?((?: \d+)+))"))) return pids;
  std::istringstream numbers(named[1]);
  for (pid_t pid = 0; numbers >> pid;) pids.push_back(pid);
  return pids;
}

// Open files a process of the test may hold: as many as its hard limit allows, up to a number that takes
// the search for a socket's processes well past its bound with a few processes.
std::size_t FilesEach() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return std::min<std::size_t>(limit.rlim_max, 131072) - 64;
}

TEST(PortHolderTest, NamesTheHolderInALineOfBoundedLength) {
  const std::size_t many_files = FilesEach();
  // Processes enough that the search would read twice as many files as its bound.
  const std::size_t crowded =
      std::max<std::size_t>(2, 2 * linux_backend::kHolderSearchFiles / many_files + 1);
  // The rest of a busy machine may hold more open files than the bound: the search then says so.
  const std::string maybe_cut = "(; processes past the first 32768 open files not looked at)?";
  struct Case {
    const char* name;
    std::size_t processes;
    std::size_t files;
    std::size_t crowd;     // processes of another account holding many files, started before the holder's
    std::string expected;  // the whole text
  };
  const Case cases[] = {
      {"one process", 1, 8, 0, R"(uid 65534, pid \d+)" + maybe_cut},
      {"three hundred processes share it", 300, 8, 0,
       R"(uid 65534, pids \d+ \d+ \d+ and 297 more)" + maybe_cut},
      {"its processes hold many other files", crowded, many_files, 0,
       R"(uid 65534, (pid not visible|pids? [\d ]+); processes past the first 32768 open files not looked at)"},
      {"another account's processes hold many files", 1, 8, crowded, R"(uid 65534, pid \d+)" + maybe_cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SharedListener> crowd;
    if (c.crowd > 0) crowd.emplace(c.crowd, many_files, kAnotherAccount);
    const SharedListener holder(c.processes, c.files);
    const std::string text = DescribePortHolder(holder.port());
    EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;
    EXPECT_LT(text.size(), 150u);
    const std::vector<pid_t> named = NamedPids(text);
    EXPECT_LE(named.size(), 3u);
    for (pid_t pid : named) {
      EXPECT_NE(std::find(holder.pids().begin(), holder.pids().end(), pid), holder.pids().end()) << pid;
    }
  }
}

}  // namespace
}  // namespace zelto::platform
