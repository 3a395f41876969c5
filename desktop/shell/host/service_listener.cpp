/*
 * Checks, once libcurl has connected, which account the kernel names as owner of the server end,
 * and compares it with the service's account. Transfer hooks its handle's pre-request callback.
 * on_connected passes the addresses libcurl reports to judge, which parses them, gets the owner
 * from server_end_owner and compares it with service_uid_. A mismatch or an unknown owner gives a
 * refusal text, and that aborts the transfer. note keeps refusal_logged_ under mutex_ for every
 * transfer of one check, so a run of refusals logs a single warning.
 */
#include "desktop/shell/host/service_listener.h"

#include <limits>

#include "client/service/core/platform/linux/local_devices.h"
#include "desktop/shell/host/log.h"

namespace zelto::desktop {

namespace diag = platform::linux_backend;

std::optional<uid_t> server_end_owner(const diag::TcpEnd& client, const diag::TcpEnd& server) {
  std::optional<uid_t> owner;
  // on_device records the owner found on one device and returns kFound. Device 0 is asked first,
  // and the local devices are walked only when it finds nothing.
  auto on_device = [&](unsigned device) {
    diag::TcpSocketRecord record;
    // A socket no process holds yet reads as root's: until it is accepted, the listener it waits on decides.
    if ((diag::FindTcpSocket(server, client, record, device) == diag::DiagLookup::kFound &&
         record.inode != 0) ||
        (diag::FindTcpListener(server, record, device) == diag::DiagLookup::kFound && record.inode != 0)) {
      owner = record.uid;
      return diag::DiagLookup::kFound;
    }
    return diag::DiagLookup::kNone;
  };
  // A listener bound to a device (lo, or the one holding its address: any account may bind one) is found
  // only when asked with that device; its accepted sockets are bound to it too.
  if (on_device(0) != diag::DiagLookup::kFound) diag::LookUpOnLocalDevices(server, on_device);
  return owner;
}

ServiceListenerCheck::ServiceListenerCheck(uid_t service_uid) : service_uid_(service_uid) {}

ServiceListenerCheck::Transfer::Transfer(ServiceListenerCheck& check, CURL* curl) : check_(check) {
  // libcurl calls the prereq function once the connection is made and before the request goes out,
  // passing this Transfer back, so the Transfer must stay alive until curl_easy_perform returns.
  curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &Transfer::on_connected);
  curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
}

int ServiceListenerCheck::Transfer::on_connected(void* self, char* server_ip, char* client_ip,
                                                 int server_port, int client_port) {
  auto* transfer = static_cast<Transfer*>(self);
  // The refusal stays on the Transfer for the caller to read; returning CURL_PREREQFUNC_ABORT
  // makes the transfer fail with nothing sent.
  transfer->refusal_ = transfer->check_.judge(server_ip, server_port, client_ip, client_port);
  return transfer->refusal_ ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

std::optional<std::string> ServiceListenerCheck::judge(const char* server_ip, int server_port,
                                                       const char* client_ip, int client_port) {
  // Ports outside 1..65535, such as -1 or 70000, become 0 instead of being cut down to some other
  // port number.
  auto port = [](int number) {
    return number > 0 && number <= std::numeric_limits<std::uint16_t>::max()
               ? static_cast<std::uint16_t>(number)
               : std::uint16_t{0};
  };
  const auto server = diag::ParseTcpEnd(server_ip != nullptr ? server_ip : "", port(server_port));
  const auto client = diag::ParseTcpEnd(client_ip != nullptr ? client_ip : "", port(client_port));
  const std::string listener = server ? diag::AddressText(*server) + ":" + std::to_string(server->port)
                                      : std::string("the service's port");
  std::optional<std::string> refusal;
  // If either address fails to parse, the owner stays unknown and the transfer is refused.
  const std::optional<uid_t> owner = server && client ? server_end_owner(*client, *server) : std::nullopt;
  if (!owner) {
    refusal = "the owner of the listener on " + listener + " is unknown";
  } else if (*owner != service_uid_) {
    refusal = "the listener on " + listener + " belongs to uid " + std::to_string(*owner) +
              ", not to the service's account (uid " + std::to_string(service_uid_) + ")";
  }
  // Passes go through note too, because a pass is what rearms the warning.
  note(refusal);
  return refusal;
}

// The first refusal after a pass, or the first ever, is logged; later refusals stay silent until a
// pass clears the flag. mutex_ keeps checks on transfers running at once from racing on it.
void ServiceListenerCheck::note(const std::optional<std::string>& refusal) {
  std::lock_guard lock(mutex_);
  if (!refusal) {
    refusal_logged_ = false;
    return;
  }
  if (refusal_logged_) return;
  refusal_logged_ = true;
  log_warn(target::kService, "Nothing sent to the service: " + *refusal);
}

}  // namespace zelto::desktop
