// A plain TCP connection as a NetConn, for running a multiplexer session straight over TCP against the
// test peer's raw listener.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "client/service/core/j6/net_conn.h"

namespace zelto::j6::testing {

boost::asio::awaitable<common::Result<std::shared_ptr<NetConn>>> DialTestTCP(std::string address);

}  // namespace zelto::j6::testing
