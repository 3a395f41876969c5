// The service's description and the systemd unit written for it by `install`.
#pragma once

#include <filesystem>
#include <string>

#include "client/service/common/error.h"

namespace zelto::cmd {

struct ServiceDescription {
  std::string name;          // the unit is <name>.service
  std::string display_name;  // systemd shows the description instead
  std::string description;
};

// "zelto" / "Zelto Service" / "Zelto 控制服务器".
const ServiceDescription& ZeltoService();

// "<name>.service".
std::string UnitName(const ServiceDescription& service);

// The unit text: `executable run` as root, started at boot, restarted 3 s after every exit for as long as it
// keeps exiting. The same text is written by `install` and shipped in the Debian package. Fails for a
// relative path or one with control characters, which a unit line cannot carry.
common::Result<std::string> RenderUnitFile(const ServiceDescription& service,
                                           const std::filesystem::path& executable);

}  // namespace zelto::cmd
