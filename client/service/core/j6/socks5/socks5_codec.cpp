#include "client/service/core/j6/socks5/socks5_codec.h"

#include <array>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "client/service/common/format.h"

namespace zelto::j6 {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kMaxHostLength = 255;

void AppendPort(std::uint16_t port, std::vector<std::byte>& out) {
  out.push_back(static_cast<std::byte>(port >> 8));
  out.push_back(static_cast<std::byte>(port & 0xff));
}

std::uint8_t U8(std::byte b) {
  return std::to_integer<std::uint8_t>(b);
}

}  // namespace

common::Error ErrBadVersion() {
  return common::Error("bad version");
}
common::Error ErrBadMethod() {
  return common::Error("bad method");
}
common::Error ErrBadAddressType() {
  return common::Error("bad address type");
}

std::string ToGoString(const Socks5Target& addr) {
  const std::string port = std::to_string(addr.Port);
  if (addr.Host.find(':') != std::string::npos) return "[" + addr.Host + "]:" + port;
  return addr.Host + ":" + port;
}

common::Status clientSelector::OnSelected(std::uint8_t method, NetConn& /*stream*/) const {
  if (method == kSocks5NoAcceptable) return ErrBadMethod();
  return common::Status();
}

std::vector<std::byte> Socks5Greeting(const clientSelector& selector) {
  std::vector<std::byte> out{static_cast<std::byte>(kSocks5Version),
                             static_cast<std::byte>(selector.Methods().size())};
  for (const std::uint8_t method : selector.Methods()) out.push_back(static_cast<std::byte>(method));
  return out;
}

common::Result<std::vector<std::byte>> Socks5Request(std::uint8_t command, const Socks5Target& target) {
  if (target.Host.size() > kMaxHostLength) {
    return common::Errorf("host name of %d bytes is too long for SOCKS5", target.Host.size());
  }
  std::vector<std::byte> out{static_cast<std::byte>(kSocks5Version), static_cast<std::byte>(command),
                             std::byte{0}};
  out.push_back(static_cast<std::byte>(target.Type));
  AppendSocks5Address(target, out);
  AppendPort(target.Port, out);
  return out;
}

asio::awaitable<common::Result<Socks5Reply>> ReadSocks5Reply(NetConn& stream) {
  std::array<std::byte, 5> head{};
  if (auto got = co_await ReadFull(stream, head); !got.ok()) co_return got.error();
  if (U8(head[0]) != kSocks5Version) co_return ErrBadVersion();
  Socks5Reply reply;
  reply.code = U8(head[1]);
  reply.bound.Type = U8(head[3]);
  std::size_t rest = 0;  // beyond the first address byte, port included
  switch (reply.bound.Type) {
    case kSocks5AtypIPv4:
      rest = 3 + 2;
      break;
    case kSocks5AtypDomain:
      rest = U8(head[4]) + 2;
      break;
    case kSocks5AtypIPv6:
      rest = 15 + 2;
      break;
    default:
      co_return ErrBadAddressType();
  }
  std::vector<std::byte> tail(rest);
  if (auto got = co_await ReadFull(stream, tail); !got.ok()) co_return got.error();
  const std::size_t address_end = rest - 2;
  reply.bound.Port = static_cast<std::uint16_t>((U8(tail[address_end]) << 8) | U8(tail[address_end + 1]));
  if (reply.bound.Type == kSocks5AtypDomain) {
    reply.bound.Host.assign(reinterpret_cast<const char*>(tail.data()), address_end);
  } else if (reply.bound.Type == kSocks5AtypIPv4) {
    asio::ip::address_v4::bytes_type ip{U8(head[4]), U8(tail[0]), U8(tail[1]), U8(tail[2])};
    reply.bound.Host = asio::ip::address_v4(ip).to_string();
  } else {
    asio::ip::address_v6::bytes_type ip{};
    ip[0] = U8(head[4]);
    for (std::size_t i = 0; i < 15; ++i) ip[i + 1] = U8(tail[i]);
    reply.bound.Host = asio::ip::address_v6(ip).to_string();
  }
  co_return reply;
}

void AppendSocks5Address(const Socks5Target& addr, std::vector<std::byte>& out) {
  boost::system::error_code ec;
  switch (addr.Type) {
    case kSocks5AtypDomain:
      out.push_back(static_cast<std::byte>(addr.Host.size()));
      for (const char c : addr.Host) out.push_back(static_cast<std::byte>(c));
      break;
    case kSocks5AtypIPv4: {
      const auto ip = asio::ip::make_address_v4(addr.Host, ec);
      if (!ec) {
        for (const auto b : ip.to_bytes()) out.push_back(static_cast<std::byte>(b));
      }
      break;
    }
    case kSocks5AtypIPv6: {
      const auto ip = asio::ip::make_address_v6(addr.Host, ec);
      if (!ec) {
        for (const auto b : ip.to_bytes()) out.push_back(static_cast<std::byte>(b));
      }
      break;
    }
    default:
      break;
  }
}

std::vector<std::byte> buildUDPHeader(const Socks5Target& addr) {
  std::vector<std::byte> out{std::byte{0}, std::byte{0}, std::byte{0}, static_cast<std::byte>(addr.Type)};
  AppendSocks5Address(addr, out);
  AppendPort(addr.Port, out);
  return out;
}

}  // namespace zelto::j6
