// The SOCKS5 exchange at the start of every stream of a tunnel session. A network text beginning with
// "udp" (in any case) asks for UDP ASSOCIATE and yields the stream wrapped as a udpTunnelConn; any other
// asks for CONNECT and yields the stream itself, which then carries the flow's bytes unchanged. Every
// failure closes the stream first. No deadline is set here: the caller bounds the whole exchange.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "client/service/common/error.h"
#include "client/service/core/j6/net_conn.h"

namespace zelto::j6 {

boost::asio::awaitable<common::Result<std::shared_ptr<NetConn>>> socks5Connect(
    std::shared_ptr<UnitConn> stream, std::string network, std::string address);

}  // namespace zelto::j6
