/*
 * Decides for each accepted connection whether to serve its caller, using the kernel's owner of
 * the peer socket. Root, the service's effective uid and uids the sessions lookup accepts are
 * served. Callers on other machines are served only in router mode, and everything else is
 * refused. Every copy made by AsCheck shares one RefusalLog, so the line budget and the left-out
 * count cover all of them.
 */
#include "client/service/core/platform/local_callers.h"

#include <unistd.h>

#include "client/service/core/platform/linux/login_sessions.h"
#include "client/service/core/platform/linux/socket_owner.h"
#include "client/service/log/log.h"

namespace zelto::platform {

using boost::asio::ip::tcp;
using linux_backend::SocketOwner;

SessionLookup LoginSessions() {
  return [human = linux_backend::MachineHumanUidRange(), logind = linux_backend::MachineLogind()](uid_t uid) {
    return linux_backend::LogindRuns() ? linux_backend::HasPersonSession(uid, logind) : human.Contains(uid);
  };
}

// Any local program can be refused as often as it likes: its lines take a bounded share of the log, and the
// count of those left out is kept.
class LocalCallers::RefusalLog {
 public:
  RefusalLog(std::string tag, log::LineBudget::Options budget)
      : tag_(std::move(tag)), budget_(std::move(budget)) {}
  // Runs when the last shared copy ends and logs the count still waiting.
  ~RefusalLog() { Summarize(budget_.TakeLeftOut()); }
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Whether this refusal's own line is written.
  bool Take() {
    const log::LineBudget::Turn turn = budget_.Take();
    // A refusal that comes after a period ends first logs that period's left-out count, then finds
    // out whether its own line fits.
    Summarize(turn.left_out);
    return turn.write;
  }

 private:
  void Summarize(std::uint64_t left_out) const {
    if (left_out > 0)
      log::Warn("%s %d more callers refused in one minute, not logged one by one", tag_, left_out);
  }

  const std::string tag_;
  log::LineBudget budget_;
};

LocalCallers::LocalCallers(Options options)
    : options_(std::move(options)),
      refusals_(std::make_shared<RefusalLog>(options_.log_tag, options_.refusal_lines)) {}

bool LocalCallers::Admit(const tcp::endpoint& local, const tcp::endpoint& peer) const {
  const SocketOwner owner = linux_backend::PeerSocketOwner(local, peer);
  switch (owner.kind) {
    case SocketOwner::Kind::kLocalUser:
      // A closed socket's root uid never reaches this line, because PeerSocketOwner reports it as
      // kUnknown. Here uid 0 means a live root process.
      if (owner.uid == 0 || owner.uid == ::geteuid() || options_.sessions(owner.uid)) return true;
      if (refusals_->Take()) {
        log::Warn(
            "%s Refused a caller (port %d): uid %d is neither root nor a user with a session on this machine",
            options_.log_tag, peer.port(), owner.uid);
      }
      return false;
    case SocketOwner::Kind::kNotLocal:
      if (options_.serve_other_machines) return true;
      // Outside router mode, the caller falls through to the unknown-owner refusal below, which
      // logs its address.
      break;
    case SocketOwner::Kind::kUnknown:
      break;
  }
  if (refusals_->Take()) {
    log::Warn("%s Refused a caller (%s port %d): the owner of its socket is unknown", options_.log_tag,
              peer.address().to_string(), peer.port());
  }
  return false;
}

LocalCallers::Check LocalCallers::AsCheck() const {
  // The capture copies options_ and the shared refusal log, so the check outlives this object.
  return [callers = *this](const tcp::endpoint& local, const tcp::endpoint& peer) {
    return callers.Admit(local, peer);
  };
}

}  // namespace zelto::platform
