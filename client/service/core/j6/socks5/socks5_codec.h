// The client side of SOCKS5 (RFC 1928) as the tunnel server expects it inside each stream:
//
//   greeting    05 01 00                     version, one method, no authentication
//   selection   05 M                         any M but FF is accepted, without sub-negotiation
//   request     05 CMD 00 03 L host port     CMD 01 CONNECT, 03 UDP ASSOCIATE; always a domain-name
//                                            address (IP literals as text, IPv6 without brackets)
//   reply       05 REP RSV ATYP addr port    ATYP 01: 4 bytes, 03: length N and N bytes, 04: 16 bytes;
//                                            10, 7+N or 22 bytes in all
//
// Ports are big-endian.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/j6/net_conn.h"
#include "client/service/core/j6/tunnel_url.h"

namespace zelto::j6 {

inline constexpr std::uint8_t kSocks5Version = 0x05;
inline constexpr std::uint8_t kSocks5NoAuth = 0x00;
inline constexpr std::uint8_t kSocks5NoAcceptable = 0xff;
inline constexpr std::uint8_t kSocks5CmdConnect = 0x01;
inline constexpr std::uint8_t kSocks5CmdUDPAssociate = 0x03;
inline constexpr std::uint8_t kSocks5AtypIPv4 = 0x01;
inline constexpr std::uint8_t kSocks5AtypDomain = 0x03;
inline constexpr std::uint8_t kSocks5AtypIPv6 = 0x04;

common::Error ErrBadVersion();      // "bad version"
common::Error ErrBadMethod();       // "bad method"
common::Error ErrBadAddressType();  // "bad address type"

// "host:port", the host in brackets when it holds a colon.
std::string ToGoString(const Socks5Target& addr);

// The methods the client offers and its answer to the server's choice.
class clientSelector {
 public:
  const std::vector<std::uint8_t>& Methods() const { return methods; }
  // Refuses FF with ErrBadMethod(); accepts any other method and leaves the stream as it is.
  common::Status OnSelected(std::uint8_t method, NetConn& stream) const;

 private:
  std::vector<std::uint8_t> methods{kSocks5NoAuth};
};

std::vector<std::byte> Socks5Greeting(const clientSelector& selector);
// Fails for a host the one-byte length cannot carry (over 255 bytes).
common::Result<std::vector<std::byte>> Socks5Request(std::uint8_t command, const Socks5Target& target);

struct Socks5Reply {
  std::uint8_t code = 0;
  Socks5Target bound;  // type as received; host as text
};
// Reads exactly one reply: five bytes, then what its address type and name length require.
boost::asio::awaitable<common::Result<Socks5Reply>> ReadSocks5Reply(NetConn& stream);

// Writes the address of a datagram header or reply: type 03 the length byte and the text, 01 and 04 the
// parsed IP (nothing when the text is not one), any other type nothing.
void AppendSocks5Address(const Socks5Target& addr, std::vector<std::byte>& out);

// The header of every datagram to `addr`: 00 00, fragment 00, type, address, port.
std::vector<std::byte> buildUDPHeader(const Socks5Target& addr);

}  // namespace zelto::j6
