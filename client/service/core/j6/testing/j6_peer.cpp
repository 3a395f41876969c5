#include "client/service/core/j6/testing/j6_peer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace zelto::j6::testing {
namespace {

constexpr int kPolls = 400;  // of 25 ms: ten seconds for a loaded machine
constexpr std::chrono::milliseconds kPollInterval{25};

pid_t Spawn(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + words[0]);
  }
  return pid;
}

}  // namespace

const std::filesystem::path& TestCerts() {
  static const auto dir = std::make_unique<zelto::testing::ScopedTempDir>();
  static const bool made = [] {
    const pid_t pid = Spawn({"/bin/bash", J6_MAKE_CERTS, dir->path().string()});
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }();
  if (!made) throw std::runtime_error("make-certs.sh failed");
  return dir->path();
}

PeerTrust::PeerTrust() : ca_("J6_ANTIBLOCK_CA", (TestCerts() / "ca.pem").string()) {
  trust_.Emplace();
}

J6Peer::J6Peer(const std::vector<std::string>& arguments) : log_(dir_.path() / "events.jsonl") {
  std::vector<std::string> words = {J6_TESTD, "server"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  words.insert(words.end(), {"-log", log_.string()});
  pid_ = Spawn(words);
  if (!WaitFor("ready", [](const auto& records) { return !records.empty(); })) {
    throw std::runtime_error("j6-testd did not become ready");
  }
}

J6Peer::~J6Peer() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::vector<std::string> J6Peer::Listeners(const std::string& kind) const {
  std::vector<std::string> out;
  for (const auto& record : Records("listen")) {
    if (record.value("kind", "") == kind) out.push_back(record.value("addr", ""));
  }
  return out;
}

std::vector<nlohmann::json> J6Peer::Records(const std::string& event) const {
  std::vector<nlohmann::json> out;
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) {
    auto record = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (record.is_object() && record.value("ev", "") == event) out.push_back(std::move(record));
  }
  return out;
}

bool J6Peer::WaitFor(const std::string& event,
                     const std::function<bool(const std::vector<nlohmann::json>&)>& condition) const {
  for (int i = 0; i < kPolls; ++i) {
    if (condition(Records(event))) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

}  // namespace zelto::j6::testing
