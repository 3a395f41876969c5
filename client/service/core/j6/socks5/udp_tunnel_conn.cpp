#include "client/service/core/j6/socks5/udp_tunnel_conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client/service/common/format.h"
#include "client/service/core/j6/socks5/socks5_codec.h"
#include "client/service/log/log.h"

namespace zelto::j6 {

namespace asio = boost::asio;

udpTunnelConn::udpTunnelConn(std::shared_ptr<UnitConn> stream, Socks5Target target)
    : PassThroughConn(std::move(stream)),
      targetAddr_(std::move(target)),
      header_(buildUDPHeader(targetAddr_)) {}

asio::awaitable<common::Result<std::size_t>> udpTunnelConn::Read(std::span<std::byte> buffer) {
  auto unit = co_await inner_->ReadUnit();
  if (!unit.ok()) co_return unit.error();
  const std::vector<std::byte>& data = *unit;
  // reserved (2), fragment, address type
  if (data.size() < 4) co_return UnexpectedEndOfStream();
  if (data[2] != std::byte{0}) co_return common::Error("UDP fragmentation not supported");
  if (data[0] != std::byte{0} || data[1] != std::byte{0})
    co_return common::Error("invalid UDP packet: RSV must be 0");
  const auto type = std::to_integer<int>(data[3]);
  std::size_t header = 4;
  switch (type) {
    case kSocks5AtypIPv4:
      header += 4 + 2;
      break;
    case kSocks5AtypDomain:
      header += data.size() > 4 ? 1 + std::to_integer<std::size_t>(data[4]) + 2 : 1;
      break;
    case kSocks5AtypIPv6:
      header += 16 + 2;
      break;
    default:
      co_return common::Errorf("unsupported address type: %d", type);
  }
  if (data.size() < header) co_return UnexpectedEndOfStream();
  const std::size_t n = std::min(buffer.size(), data.size() - header);
  std::memcpy(buffer.data(), data.data() + header, n);
  log::Trace("[udp-tunnel] Read %d bytes", n);
  co_return n;
}

asio::awaitable<common::Result<std::size_t>> udpTunnelConn::Write(std::span<const std::byte> payload) {
  const std::size_t total = header_.size() + payload.size();
  if (total > kMaxUDPUnit) {
    co_return common::Errorf("UDP datagram of %d bytes with header exceeds %d", total, kMaxUDPUnit);
  }
  std::vector<std::byte> unit;
  unit.reserve(total);
  unit.insert(unit.end(), header_.begin(), header_.end());
  unit.insert(unit.end(), payload.begin(), payload.end());
  auto written = co_await inner_->Write(unit);
  if (!written.ok()) co_return written.error();
  log::Trace("[udp-tunnel] Wrote %d bytes (total %d with header)", payload.size(), *written);
  co_return payload.size();
}

}  // namespace zelto::j6
