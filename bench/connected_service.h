// The real service with the VPN connected, for the benchmarks that measure the whole path: started in the
// calling thread's network namespace (the client namespace of tests/support/internet_ns.h), connected
// through a tunnel server in global mode, with its DNS upstreams overridden, and stopped at destruction.
//
// The service binds 127.0.0.1:1777 in that namespace, and runs in PID and mount namespaces of its own with
// its own /proc, so that it sees no zelto-desktop but its own (none): a desktop program ending elsewhere on
// the machine would make it stop its VPN. Needs ZELTO_SERVICE (the program's path) defined by the build;
// ZELTO_BENCH_SERVICE in the environment names another build of the program instead, to measure it beside
// this one with the same benchmark.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/child_process.h"
#include "tests/support/http_test_client.h"
#include "tests/support/test_support.h"

namespace bench {

// The service's control interface in the calling thread's namespace; its "data" when it answered code 0.
inline std::optional<nlohmann::json> Core(const std::string& action, const nlohmann::json& params = nullptr) {
  nlohmann::json envelope = {{"action", action}};
  if (!params.is_null()) envelope["params"] = params;
  const auto reply = zelto::testing::http::Fetch(1777, {"POST", "/core", envelope.dump()});
  if (!reply || reply->status != 200) return std::nullopt;
  try {
    auto answer = nlohmann::json::parse(reply->body);
    if (answer.value("code", -1) != 0) return std::nullopt;
    return answer["data"];
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

inline bool AwaitState(const std::string& state, int seconds) {
  for (int i = 0; i < seconds * 5; ++i) {
    if (const auto status = Core("status"); status && status->value("state", "") == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

struct ServiceOptions {
  std::filesystem::path folder;  // data folder, resolver file and the service's output
  std::string ca;                // the tunnel server's CA file
  std::string tunnel_url;
  std::string dns_upstream;  // host:port of every DIRECT and PROXY upstream
};

class ConnectedService {
 public:
  explicit ConnectedService(const ServiceOptions& options) : resolv_(options.folder / "resolv.conf") {
    const auto data = options.folder / "data";
    std::filesystem::create_directories(data);
    std::ofstream(resolv_) << "nameserver " << kPlaceholderNameServer << "\n";
    zelto::testing::ScopedEnv program_data("ProgramData", data.string());
    zelto::testing::ScopedEnv ca_file("J6_ANTIBLOCK_CA", options.ca);
    std::vector<std::unique_ptr<zelto::testing::ScopedEnv>> dns;
    for (const char* kind : {"DIRECT", "PROXY"}) {
      for (const char* n : {"1", "2"}) {
        dns.push_back(std::make_unique<zelto::testing::ScopedEnv>(
            std::string("ZELTO_DNS_") + kind + "_UPSTREAM_" + n, options.dns_upstream));
      }
    }
    // Its own resolver file, bind-mounted over /etc/resolv.conf in its mount namespace. unshare forks: the
    // service is the first process of its PID namespace, unshare's one child.
    const std::string script =
        "mount --make-rprivate / && mount --bind \"$1\" /etc/resolv.conf && exec \"$2\" run";
    const char* other_build = std::getenv("ZELTO_BENCH_SERVICE");
    const std::string program = other_build != nullptr ? other_build : ZELTO_SERVICE;
    unshare_ = std::make_unique<Child>(
        std::vector<std::string>{"unshare", "--mount", "--pid", "--fork", "--kill-child", "--mount-proc",
                                 "sh", "-c", script, "sh", resolv_.string(), program},
        (options.folder / "service.out").string());
    service_pid_ = OnlyChild(unshare_->pid());
    ok_ = AwaitState("disconnected", 30) && Core("set_config", {{"proxy_rule", "global"}}) &&
          Core("set_active_tunnel", {{"tunnel", {{"name", "bench"}, {"url", options.tunnel_url}}}}) &&
          Core("start") && AwaitState("connected", 60);
    if (!ok_) std::fprintf(stderr, "service: not connected (log in %s)\n", options.folder.c_str());
  }
  ~ConnectedService() {
    if (ok_ && (!Core("stop") || !AwaitState("disconnected", 60)))
      std::fprintf(stderr, "service: stop failed\n");
    // unshare holds back SIGINT until its child has ended: the service gets it, and unshare's SIGKILL after
    // the grace period ends the service too (--kill-child).
    if (service_pid_ > 0) kill(service_pid_, SIGINT);
    unshare_->Stop(SIGINT);
  }
  ConnectedService(const ConnectedService&) = delete;
  ConnectedService& operator=(const ConnectedService&) = delete;

  bool ok() const { return ok_; }
  // The service's pid as this process sees it (for its /proc entry), not unshare's.
  pid_t pid() const { return service_pid_; }
  // The first name server of the resolver file the service's namespace sees as /etc/resolv.conf, the one
  // applications ask; empty while it is still the placeholder written before the start.
  std::string NameServer() const {
    std::ifstream file(resolv_);
    for (std::string word; file >> word;) {
      if (word == "nameserver" && file >> word) return word == kPlaceholderNameServer ? "" : word;
    }
    return "";
  }

 private:
  static constexpr char kPlaceholderNameServer[] = "192.0.2.53";

  // The one child of the process `parent` once it has started one (bounded wait); -1 if none came.
  static pid_t OnlyChild(pid_t parent) {
    const std::string children =
        "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
    for (int i = 0; i < 100 && parent > 0; ++i) {
      pid_t child = -1;
      if (std::ifstream(children) >> child) return child;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  std::filesystem::path resolv_;
  std::unique_ptr<Child> unshare_;
  pid_t service_pid_ = -1;
  bool ok_ = false;
};

}  // namespace bench
