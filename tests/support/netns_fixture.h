// Network namespaces for tests that need an "internet" of their own: each namespace gets a unique name
// (a tag, the test process's id and a counter) and is removed at the end, also when the test fails.
// Namespaces left behind by test processes that died are removed when the next one with the same tag is
// made. Nothing here touches the host namespace's links, routes or resolver.
//
//   ScopedNetns client("zgw"), peer("zgw");
//   Ip({"link", "add", "cl0", "netns", client.name(), "type", "veth", "peer", "up0", "netns", peer.name()});
//   ScopedNetnsEntry inside(client);      // this thread (and the threads it starts) now live in `client`
//   int fd = RunInNetns(peer, [] { return socket(AF_INET, SOCK_STREAM, 0); });   // a socket of `peer`
#pragma once

#include <future>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace zelto::testing {

// Runs `argv[0]` (looked up on PATH, no shell) and answers its exit status (-1 when it could not run).
int RunProgram(const std::vector<std::string>& argv);

// Runs `ip` with `args`; throws std::runtime_error naming the command when it fails.
void Ip(std::initializer_list<std::string_view> args);

class ScopedNetns {
 public:
  explicit ScopedNetns(std::string_view tag);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;

  const std::string& name() const { return name_; }
  // Writes a sysctl of this namespace, e.g. Sysctl("net/ipv4/conf/all/rp_filter", "0").
  void Sysctl(std::string_view key, std::string_view value) const;

 private:
  std::string name_;
};

// Moves the calling thread into a namespace until destruction, then back where it was. Threads the
// calling thread starts meanwhile are born in the namespace.
class ScopedNetnsEntry {
 public:
  explicit ScopedNetnsEntry(const ScopedNetns& ns);
  ~ScopedNetnsEntry();
  ScopedNetnsEntry(const ScopedNetnsEntry&) = delete;
  ScopedNetnsEntry& operator=(const ScopedNetnsEntry&) = delete;

 private:
  int original_ = -1;
};

// Runs `fn` on a thread of its own inside `ns` and answers its result; sockets made there belong to `ns`.
template <class Fn>
auto RunInNetns(const ScopedNetns& ns, Fn fn) {
  std::packaged_task<std::invoke_result_t<Fn&>()> task([&ns, &fn] {
    ScopedNetnsEntry inside(ns);
    return fn();
  });
  auto result = task.get_future();
  std::thread(std::move(task)).join();
  return result.get();
}

}  // namespace zelto::testing
