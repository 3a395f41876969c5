/*
 * Drives the ip tool and other programs through posix_spawnp with no shell: CaptureProgram
 * collects a child's standard output through a pipe, IpJson parses ip -j output, and AddVethUplink
 * wires a veth pair between two namespaces with addresses and default routes. ScopedResolvConf
 * gives the calling thread a private mount namespace with a file bind-mounted over
 * /etc/resolv.conf, and unmounts it on destruction.
 */
#include "tests/support/netns_network.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace zelto::testing {
namespace {

// Must be called straight after the failing call, before anything else can change errno.
std::runtime_error Failure(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::string Joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) line += (line.empty() ? "" : " ") + arg;
  return line;
}

void IpIn(const ScopedNetns& ns, std::vector<std::string> args) {
  // ip -n runs the command in the named namespace without the caller entering it.
  args.insert(args.begin(), {"ip", "-n", ns.name()});
  if (RunProgram(args) != 0) throw std::runtime_error("failed: " + Joined(args));
}

}  // namespace

std::string CaptureProgram(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the stdout copy made by dup2 stays open
  // there.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw Failure("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end at once, or read would never see end of file while a writer
  // remained.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot run " + Joined(argv));
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer, sizeof(buffer));
    // Reads until end of file; a read interrupted by a signal is retried, and any other error ends
    // the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<std::size_t>(n));
  }
  close(pipe_fds[0]);
  int status = 0;
  // The child is reaped after its output ends, retrying on EINTR, before its status is checked.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("failed: " + Joined(argv));
  return output;
}

nlohmann::json IpJson(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip", "-j"});
  // Throws from CaptureProgram when ip fails and from parse when the output is not JSON.
  return nlohmann::json::parse(CaptureProgram(args));
}

VethUplink DocumentationUplink() {
  return {.name = "cl0",
          .address = "203.0.113.2/24",
          .gateway = "203.0.113.1",
          .peer_name = "up0",
          .peer_address = "203.0.113.1/24",
          .address6 = "2001:db8::2/64",
          .gateway6 = "2001:db8::1",
          .peer_address6 = "2001:db8::1/64",
          .metric = 100};
}

void AddVethUplink(const ScopedNetns& client, const ScopedNetns& upstream, const VethUplink& uplink) {
  // The pair is made from the caller's namespace with each end placed straight into its own
  // namespace; later steps go through ip -n.
  Ip({"link", "add", uplink.name, "netns", client.name(), "type", "veth", "peer", "name", uplink.peer_name,
      "netns", upstream.name()});
  IpIn(upstream, {"link", "set", uplink.peer_name, "up"});
  IpIn(client, {"link", "set", uplink.name, "up"});
  IpIn(client, {"addr", "add", uplink.address, "dev", uplink.name});
  IpIn(upstream, {"addr", "add", uplink.peer_address, "dev", uplink.peer_name});
  const std::string metric = std::to_string(uplink.metric);
  // The default route comes after the address, so the gateway lies on a subnet already on the
  // link.
  if (!uplink.gateway.empty()) {
    IpIn(client, {"route", "add", "default", "via", uplink.gateway, "dev", uplink.name, "metric", metric});
  }
  if (!uplink.address6.empty()) {
    // nodad skips duplicate address detection, so the IPv6 addresses are usable at once instead of
    // staying tentative.
    IpIn(client, {"addr", "add", uplink.address6, "dev", uplink.name, "nodad"});
    IpIn(upstream, {"addr", "add", uplink.peer_address6, "dev", uplink.peer_name, "nodad"});
  }
  if (!uplink.gateway6.empty()) {
    IpIn(client,
         {"-6", "route", "add", "default", "via", uplink.gateway6, "dev", uplink.name, "metric", metric});
  }
}

ScopedResolvConf::ScopedResolvConf(const std::filesystem::path& file) {
  // unshare gives only the calling thread the new mount namespace, which is why a thread of its
  // own is needed.
  if (unshare(CLONE_NEWNS) != 0) throw Failure("unshare mount namespace");
  // Keep our mounts from propagating back to the host.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) throw Failure("make / private");
  // The bind mount hides the host's file only inside this mount namespace.
  if (mount(file.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
    throw Failure("bind " + file.string() + " over /etc/resolv.conf");
  }
}

ScopedResolvConf::~ScopedResolvConf() {
  // MNT_DETACH unmounts lazily, even while the file is still open.
  umount2("/etc/resolv.conf", MNT_DETACH);
}

}  // namespace zelto::testing
