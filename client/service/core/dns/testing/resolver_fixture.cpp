/*
 * Starts real DNS servers as child processes on loopback for tests. A LoopbackSocket bound to port
 * 0 gets a port from the system, and FreeLoopbackPort releases that port so the child can bind it.
 * LoopbackResolver::Start spawns the program and sends UDP probe queries until one is answered.
 * The destructor sends SIGTERM and reaps the child. Dnsmasq and Unbound each build their command
 * line (and, for Unbound, a config file) before calling Start.
 */
#include "client/service/core/dns/testing/resolver_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "client/service/core/dns/testing/dns_packet_fixture.h"
#include "client/service/core/dns/upstream_exchange.h"

// The test process's own environment, handed unchanged to each spawned resolver.
extern char** environ;

namespace zelto::dns::testing {

// The zeroed address leaves sin_port at 0, so bind lets the kernel choose a port, and getsockname
// reads back which one it chose.
LoopbackSocket::LoopbackSocket(int type) : fd_(socket(AF_INET, type, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

LoopbackSocket::~LoopbackSocket() {
  close(fd_);
}

int FreeLoopbackPort() {
  // The temporary socket closes at the end of this statement, so the returned port is free again
  // for the child to bind.
  return LoopbackSocket(SOCK_STREAM).port();
}

LoopbackResolver::~LoopbackResolver() {
  // pid_ stays -1 after a failed spawn; kill with -1 would signal every process the test may
  // signal, so it is skipped.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    // Reaping leaves no zombie and frees the port before the next test starts.
    waitpid(pid_, nullptr, 0);
  }
}

std::string LoopbackResolver::Address() const {
  return "127.0.0.1:" + std::to_string(port_);
}

void LoopbackResolver::Start(std::vector<std::string> words) {
  using namespace std::chrono_literals;
  std::vector<char*> argv;
  // The pointers point into `words`, which must stay alive until posix_spawn returns.
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // posix_spawn, unlike posix_spawnp, does no PATH search, so argv[0] must be a full path.
  if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    pid_ = -1;
    return;
  }
  // Refused at once until it has bound its port; bounded so a broken start fails the test, not hangs it.
  for (int attempt = 0; attempt < 100 && !ready_; ++attempt) {
    // Any reply counts, including a REFUSED one. A port that nothing has bound yet fails fast, so
    // one attempt takes about 50 ms and the whole wait about 5 s; a silent server costs up to 150
    // ms per attempt. If no attempt succeeds, ready_ stays false and the constructor still
    // returns.
    common::Result<ConnectionPtr> probe = PlainSocketDialer().DialUdp(Address());
    if (probe && ExchangeUdp(**probe, *MakeQuery("probe.invalid.", LDNS_RR_TYPE_A, 1), 100ms)) {
      ready_ = true;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
}

Dnsmasq::Dnsmasq(const std::vector<std::string>& options) : LoopbackResolver(FreeLoopbackPort()) {
  std::vector<std::string> words = {
      "/usr/sbin/dnsmasq", "--keep-in-foreground",  "--no-resolv",
      "--no-hosts",        "--conf-file=/dev/null", "--listen-address=127.0.0.1",
      "--bind-interfaces", "--pid-file=",           "--port=" + std::to_string(port())};
  // The caller's options come after the fixed ones.
  words.insert(words.end(), options.begin(), options.end());
  Start(std::move(words));
}

Unbound::Unbound(const std::vector<std::string>& local_zones, const std::vector<std::string>& local_data,
                 const std::vector<std::string>& also_on)
    : LoopbackResolver(FreeLoopbackPort()), dir_(std::make_unique<zelto::testing::ScopedTempDir>()) {
  // The config lives in the temporary directory, which is owned by dir_ and removed with the
  // object.
  std::string config =
      "server:\n"
      "  interface: 127.0.0.1\n"
      "  port: " +
      std::to_string(port()) +
      "\n"
      "  do-ip6: no\n"
      "  do-daemonize: no\n"
      "  chroot: \"\"\n"
      "  username: \"\"\n"
      "  directory: \"" +
      dir_->path().string() +
      "\"\n"
      "  pidfile: \"\"\n"
      "  use-syslog: no\n"
      "  verbosity: 0\n"
      "  module-config: \"iterator\"\n"
      "  access-control: 127.0.0.0/8 allow\n"
      "  local-zone: \".\" refuse\n";  // never recurse: nothing may leave loopback
  for (const std::string& address : also_on) config += "  interface: " + address + "\n";
  // When extra interfaces are given, access is opened to every source, so hosts that reach those
  // addresses are not refused by the loopback-only rule.
  if (!also_on.empty()) config += "  access-control: 0.0.0.0/0 allow\n";
  for (const std::string& zone : local_zones) config += "  local-zone: " + zone + "\n";
  // Each record is wrapped in double quotes, so a record must not contain one itself.
  for (const std::string& data : local_data) config += "  local-data: \"" + data + "\"\n";
  config += "remote-control:\n  control-enable: no\n";
  const std::string path = (dir_->path() / "unbound.conf").string();
  zelto::testing::WriteFileBytes(path, config);
  // -d keeps unbound in the foreground, so pid_ stays the server's own pid and SIGTERM reaches it.
  Start({"/usr/sbin/unbound", "-d", "-c", path});
}

}  // namespace zelto::dns::testing
