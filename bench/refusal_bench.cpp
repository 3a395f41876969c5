// One refusal of a local caller (uid 65534, no session) by the loopback interfaces' check, on a machine with
// few and with many network devices: a namespace of its own holding lo and 3 or 200 more devices (empty
// bridges: the dummy type is missing from some kernels). The caller's socket is bound to no device (plain),
// to lo (any account may do so), or to the device that holds the address it reached. The check runs on the
// listener's strand, so a bound caller must cost about what a plain one does, whatever the number of
// devices. Needs root (namespaces, a socket made as another user).
//
//   build/bench/refusal_bench
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/service/core/platform/local_callers.h"
#include "tests/support/netns_fixture.h"
#include "tests/support/program_data.h"
#include "tests/support/test_support.h"

namespace zelto::platform {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

constexpr uid_t kNobody = 65534;
constexpr const char* kDeviceAddress = "198.51.100.1";  // held by the first of the other devices, d0

// An accepted connection's two ends, as the check is handed them.
struct Caller {
  tcp::endpoint local;
  tcp::endpoint peer;
};

// A namespace with lo and `devices` more, all up; d0 holds kDeviceAddress. Its connections stay open
// for the benchmark's run.
class DeviceNamespace {
 public:
  explicit DeviceNamespace(int devices) : ns_("zrb") {
    zelto::testing::ScopedTempDir folder;
    const auto batch = folder.path() / "links";
    {
      std::ofstream out(batch);
      out << "link set lo up\n";
      for (int i = 0; i < devices; ++i) out << "link add d" << i << " up type bridge\n";
      out << "address add " << kDeviceAddress << "/24 dev d0\n";
    }
    if (zelto::testing::RunProgram({"ip", "-n", ns_.name(), "-batch", batch.string()}) != 0) {
      throw std::runtime_error("ip -batch failed");
    }
    const zelto::testing::ScopedNetnsEntry inside(ns_);
    loopback_.emplace(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    on_device_.emplace(io_, tcp::endpoint(asio::ip::make_address(kDeviceAddress), 0));
    callers_["plain"] = Connect(*loopback_, "");
    callers_["bound to lo"] = Connect(*loopback_, "lo");
    callers_["bound to the address's device"] = Connect(*on_device_, "d0");
  }

  const zelto::testing::ScopedNetns& ns() const { return ns_; }
  const Caller& caller(const std::string& how) const { return callers_.at(how); }

 private:
  // A socket made as uid 65534 (the kernel keeps its maker as its owner), bound to `device` unless empty,
  // connected to `acceptor`; answers the accepted end's addresses.
  Caller Connect(tcp::acceptor& acceptor, const std::string& device) {
    if (::seteuid(kNobody) != 0) throw std::runtime_error("seteuid");
    tcp::socket client(io_, acceptor.local_endpoint().protocol());
    if (::seteuid(0) != 0) throw std::runtime_error("seteuid back");
    if (!device.empty() && ::setsockopt(client.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                        static_cast<socklen_t>(device.size())) != 0) {
      throw std::runtime_error("bind to " + device);
    }
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    Caller caller{accepted.local_endpoint(), accepted.remote_endpoint()};
    sockets_.push_back(std::move(client));
    sockets_.push_back(std::move(accepted));
    return caller;
  }

  zelto::testing::ScopedNetns ns_;
  asio::io_context io_;
  std::optional<tcp::acceptor> loopback_;
  std::optional<tcp::acceptor> on_device_;
  std::vector<tcp::socket> sockets_;
  std::map<std::string, Caller> callers_;
};

void BM_Refusal(benchmark::State& state, const DeviceNamespace* machine, std::string how) {
  const zelto::testing::ScopedNetnsEntry inside(machine->ns());
  // Nobody has a session; refusal lines soon give way to a count, as in a flood.
  const LocalCallers callers({.log_tag = "[bench]", .sessions = [](uid_t) { return false; }});
  const Caller& caller = machine->caller(how);
  for (auto _ : state) {
    if (callers.Admit(caller.local, caller.peer)) {
      state.SkipWithError("the caller was admitted");
      break;
    }
  }
}

}  // namespace
}  // namespace zelto::platform

int main(int argc, char** argv) {
  using zelto::platform::BM_Refusal;
  using zelto::platform::DeviceNamespace;
  const zelto::testing::ScopedProgramData program_data;  // the machine's data folder stays untouched
  std::vector<std::unique_ptr<DeviceNamespace>> machines;
  for (const int devices : {3, 200}) {
    machines.push_back(std::make_unique<DeviceNamespace>(devices));
    for (const char* how : {"plain", "bound to lo", "bound to the address's device"}) {
      const std::string name = std::string("refusal/") + std::to_string(devices) + " devices/" + how;
      benchmark::RegisterBenchmark(name.c_str(), BM_Refusal, machines.back().get(), std::string(how))
          ->Unit(benchmark::kMicrosecond);
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
