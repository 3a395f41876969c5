// What `status` prints for the service manager's answer.
#pragma once

#include <ostream>
#include <string_view>

#include "client/service/common/error.h"
#include "cmd/zelto-service/service_manager.h"

namespace zelto::cmd {

// A framed report for a status, or the failure with its likely causes. `program_path` fills the hints.
void PrintStatusReport(const common::Result<ServiceStatus>& status, std::string_view program_path,
                       std::ostream& out);

}  // namespace zelto::cmd
