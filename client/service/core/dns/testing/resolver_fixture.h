// Real resolvers for the tests and benchmarks of this folder, started on a free loopback port and ended
// by their pid: dnsmasq and unbound, each answering only names it was given (no forwarding, no
// recursion, nothing leaves loopback).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace zelto::dns::testing {

// A socket of `type` (SOCK_DGRAM, SOCK_STREAM) bound to a port the system picks on 127.0.0.1; closed
// with the object.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(int type);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// A port the system had free a moment ago, for a server that cannot pick its own.
int FreeLoopbackPort();

class LoopbackResolver {
 public:
  ~LoopbackResolver();
  LoopbackResolver(const LoopbackResolver&) = delete;
  LoopbackResolver& operator=(const LoopbackResolver&) = delete;

  // True once it answered a probe (any reply counts).
  bool ready() const { return ready_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // "127.0.0.1:<port>"
  std::string Address() const;

 protected:
  explicit LoopbackResolver(int port) : port_(port) {}
  // Runs `argv` and waits, bounded, until the resolver answers on its port.
  void Start(std::vector<std::string> argv);

 private:
  int port_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// dnsmasq with `options` (for example "--host-record=a.test,192.0.2.1" or "--address=/test/192.0.2.2").
class Dnsmasq : public LoopbackResolver {
 public:
  explicit Dnsmasq(const std::vector<std::string>& options);
};

// unbound answering the zones' local data only; every other name is refused. `local_data` holds
// records in zone-file form, `local_zones` lines such as "test. static". `also_on`: further addresses
// it answers on, from anyone (a namespace's own, for the hosts of a test's network).
class Unbound : public LoopbackResolver {
 public:
  Unbound(const std::vector<std::string>& local_zones, const std::vector<std::string>& local_data,
          const std::vector<std::string>& also_on = {});

 private:
  std::unique_ptr<zelto::testing::ScopedTempDir> dir_;
};

}  // namespace zelto::dns::testing
