// The live rule set as the DNS manager's route table.
#pragma once

#include <memory>

#include "client/service/core/dns/route_target.h"

namespace zelto::dns {

std::shared_ptr<RouteTable> RuleSetRoutes();

}  // namespace zelto::dns
