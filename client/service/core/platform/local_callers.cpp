#include "client/service/core/platform/local_callers.h"

#include <unistd.h>

#include "client/service/core/platform/linux/login_sessions.h"
#include "client/service/core/platform/linux/socket_owner.h"
#include "client/service/log/log.h"

namespace zelto::platform {

using boost::asio::ip::tcp;
using linux_backend::SocketOwner;

SessionLookup LoginSessions() {
  return [human = linux_backend::MachineHumanUidRange()](uid_t uid) {
    return linux_backend::LogindRuns() ? linux_backend::HasLogindSession(uid) : human.Contains(uid);
  };
}

LocalCallers::LocalCallers(Options options) : options_(std::move(options)) {}

bool LocalCallers::Admit(const tcp::endpoint& local, const tcp::endpoint& peer) const {
  const SocketOwner owner = linux_backend::PeerSocketOwner(local, peer);
  switch (owner.kind) {
    case SocketOwner::Kind::kLocalUser:
      if (owner.uid == 0 || owner.uid == ::geteuid() || options_.sessions(owner.uid)) return true;
      log::Warn(
          "%s Refused a caller (port %d): uid %d is neither root nor a user with a session on this machine",
          options_.log_tag, peer.port(), owner.uid);
      return false;
    case SocketOwner::Kind::kNotLocal:
      if (options_.serve_other_machines) return true;
      break;
    case SocketOwner::Kind::kUnknown:
      break;
  }
  log::Warn("%s Refused a caller (%s port %d): the owner of its socket is unknown", options_.log_tag,
            peer.address().to_string(), peer.port());
  return false;
}

LocalCallers::Check LocalCallers::AsCheck() const {
  return [callers = *this](const tcp::endpoint& local, const tcp::endpoint& peer) {
    return callers.Admit(local, peer);
  };
}

}  // namespace zelto::platform
