/*
 * Builds the test internet: two veth uplinks join the client and tunnel namespaces to a forwarding
 * internet namespace, the hosts go on its lo, and the script servers and iperf3 servers start
 * inside it. Commands and children run in the internet namespace through RunInNetns. iperf3
 * processes are tracked by pid and stopped by the destructor, or by StartIperf when one never
 * starts listening.
 */
#include "tests/support/internet_ns.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include "tests/support/netns_network.h"

extern char** environ;

namespace zelto::testing {
namespace {

constexpr int kPolls = 400;  // of 25 ms: ten seconds for a loaded machine
constexpr std::chrono::milliseconds kPollInterval{25};

// Joins items with commas for the script's arguments, numbers through std::to_string: {7000, 7001}
// gives "7000,7001", and an empty list gives an empty string.
template <class T>
std::string CommaList(const std::vector<T>& items) {
  std::string out;
  for (const T& item : items) {
    out += out.empty() ? "" : ",";
    if constexpr (std::is_same_v<T, std::string>) {
      out += item;
    } else {
      out += std::to_string(item);
    }
  }
  return out;
}

// Starts `argv` (PATH look-up) in the calling thread's namespaces with its output thrown away.
pid_t SpawnQuiet(std::vector<std::string> argv) {
  std::vector<char*> args;
  // argv is taken by value so data() yields writable char pointers into strings that live until
  // the spawn is done.
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Standard error is pointed at the same /dev/null descriptor as standard output.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

}  // namespace

Internet::Internet(const ScopedNetns& client, InternetOptions options) : options_(std::move(options)) {
  AddVethUplink(client, internet_, DocumentationUplink());
  AddVethUplink(tunnel_, internet_,
                {.name = "tp0",
                 .address = "192.0.2.2/24",
                 .gateway = "192.0.2.1",
                 .peer_name = "ti0",
                 .peer_address = "192.0.2.1/24",
                 .address6 = "2001:db8:2::2/64",
                 .gateway6 = "2001:db8:2::1",
                 .peer_address6 = "2001:db8:2::1/64"});
  // Forwarding lets traffic pass between the client link and the tunnel link.
  internet_.Sysctl("net/ipv4/ip_forward", "1");
  internet_.Sysctl("net/ipv6/conf/all/forwarding", "1");
  for (const std::string& host : options_.hosts) {
    const bool v6 = host.find(':') != std::string::npos;
    Ip({"-n", internet_.name(), "addr", "add", host + (v6 ? "/128" : "/32"), "dev", "lo"});
  }
  // The script server is made on a thread inside the internet namespace, so its sockets are bound
  // there.
  servers_ = RunInNetns(internet_, [this] {
    return std::make_unique<ScriptServer>(
        "internet_servers.py",
        std::vector<std::string>{CommaList(options_.hosts), CommaList(options_.who_ports),
                                 CommaList(options_.udp_ports), std::to_string(options_.sha_port)});
  });
  StartIperf();
}

Internet::~Internet() {
  StopIperf();
}

void Internet::StartIperf() {
  for (int server = 0; server < options_.iperf_servers; ++server) {
    const std::string port = std::to_string(kIperfPort + server);
    // Each server gets its own port, kIperfPort + server: 5201 and 5202 for two servers.
    iperf_pids_.push_back(RunInNetns(internet_, [&] { return SpawnQuiet({"iperf3", "-s", "-p", port}); }));
    const std::string filter = "sport = :" + port;
    bool listening = false;
    // Polls ss for a listening TCP socket on that port, for up to ten seconds, before the next
    // server starts.
    for (int i = 0; i < kPolls && !listening; ++i) {
      listening = RunInNetns(internet_, [&] { return !CaptureProgram({"ss", "-Hltn", filter}).empty(); });
      if (!listening) std::this_thread::sleep_for(kPollInterval);
    }
    if (!listening) {
      // Servers started so far are stopped here, since a constructor that throws never runs the
      // destructor.
      StopIperf();
      throw std::runtime_error("iperf3 -s is not listening on " + port);
    }
  }
}

bool Internet::WaitIperfIdle() const {
  // Covers the ports kIperfPort up to kIperfPort + iperf_servers - 1.
  const std::string filter = "sport >= :" + std::to_string(kIperfPort) +
                             " and sport < :" + std::to_string(kIperfPort + options_.iperf_servers);
  for (int i = 0; i < kPolls; ++i) {
    const bool idle = RunInNetns(internet_, [&] {
      // Empty output means no connected socket outside TIME-WAIT remains on those ports.
      return CaptureProgram({"ss", "-Htn", "state", "connected", "exclude", "time-wait", filter}).empty();
    });
    if (idle) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

void Internet::StopIperf() {
  for (const pid_t pid : iperf_pids_) {
    // SIGTERM then waitpid reaps each server, so none keeps running or stays a zombie.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  iperf_pids_.clear();
}

}  // namespace zelto::testing
