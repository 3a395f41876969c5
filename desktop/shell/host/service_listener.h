// Who answers the program's calls to the service. Its ports are unprivileged: while the service is not
// running (at boot, between a crash and its restart) any account may listen on them, and would receive the
// person's calls (status, settings, the log-in e-mail and one-time code) and answer them as it likes. So each
// transfer to the service is checked once libcurl has connected and before it sends a byte: the kernel's
// owner of the server's end must be the service's account (root; the build setting ZELTO_DESKTOP_SERVICE_UID
// names another for test builds whose stand-ins run as another user). Otherwise the transfer ends with
// nothing sent, as when the service is down, and the holder is logged once (again only after the service was
// reached).
#pragma once

#include <curl/curl.h>
#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>

#include "client/service/core/platform/linux/socket_diag.h"

namespace zelto::desktop {

// The kernel's owner of the server's end of the connection from `client` to `server`: the accepted socket's,
// or while the connection waits to be accepted, its listener's. nullopt when the kernel tells neither.
std::optional<uid_t> server_end_owner(const platform::linux_backend::TcpEnd& client,
                                      const platform::linux_backend::TcpEnd& server);

class ServiceListenerCheck {
 public:
  explicit ServiceListenerCheck(uid_t service_uid);
  ServiceListenerCheck(const ServiceListenerCheck&) = delete;
  ServiceListenerCheck& operator=(const ServiceListenerCheck&) = delete;

  // One transfer's check, set on its handle before curl_easy_perform and kept in place until it returns.
  class Transfer {
   public:
    Transfer(ServiceListenerCheck& check, CURL* curl);
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Why the check ended the transfer ("the listener on 127.0.0.1:1777 belongs to uid 65534, ..."); nullopt
    // when it did not.
    const std::optional<std::string>& refusal() const { return refusal_; }

   private:
    static int on_connected(void* self, char* server_ip, char* client_ip, int server_port, int client_port);

    ServiceListenerCheck& check_;
    std::optional<std::string> refusal_;
  };

 private:
  // The refusal's text, or nullopt when the server's end is the service's.
  std::optional<std::string> judge(const char* server_ip, int server_port, const char* client_ip,
                                   int client_port);
  void note(const std::optional<std::string>& refusal);

  const uid_t service_uid_;
  std::mutex mutex_;
  // A refusal was logged since the service was last reached. One line an outage: a holder that changes its
  // listener's shape changes the refusal's text, not the fact.
  bool refusal_logged_ = false;
};

}  // namespace zelto::desktop
