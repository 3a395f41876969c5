/*
 * Makes libcurl open each socket through a callback that binds it with the default dialer's
 * Control before curl connects it. Control is given the destination curl is about to reach, so
 * non-global targets such as loopback stay unbound.
 */
#include "client/service/core/network/tun/curl_binding.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

#include "client/service/core/network/tun/bound_dialer.h"

namespace zelto::tun {
namespace {

// Reads the destination out of curl's sockaddr. A family other than IPv4 or IPv6 gives no target,
// which Control treats like a wildcard and binds.
std::optional<boost::asio::ip::address> TargetOf(const curl_sockaddr& address) {
  if (address.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address.addr);
    return boost::asio::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  if (address.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address.addr);
    boost::asio::ip::address_v6::bytes_type bytes;
    std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
    return boost::asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

// The descriptor is closed before returning CURL_SOCKET_BAD, so a refused binding fails curl's
// connect without leaving the socket open.
curl_socket_t OpenBoundSocket(void*, curlsocktype, curl_sockaddr* address) {
  const int fd = socket(address->family, address->socktype, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  if (!DefaultDialer().Control(fd, TargetOf(*address))) {
    close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

}  // namespace

void BindCurlToPhysicalInterface(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenBoundSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace zelto::tun
