// The multipath connection as the byte stream under a multiplexer session.
#pragma once

#include <memory>

#include "client/service/core/j6/multipath/multipath_conn.h"
#include "client/service/core/j6/net_conn.h"

namespace zelto::j6 {

std::shared_ptr<NetConn> MultipathNetConn(std::shared_ptr<MultipathConn> conn);

}  // namespace zelto::j6
