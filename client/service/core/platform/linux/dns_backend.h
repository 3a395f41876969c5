// The two ways this machine's DNS servers are set for an adapter: systemd-resolved over D-Bus, or
// /etc/resolv.conf itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/service/common/error.h"

namespace zelto::platform::linux_backend {

enum class Family { IPv4, IPv6 };

class DnsBackend {
 public:
  virtual ~DnsBackend() = default;
  // Makes `servers` the interface's servers of `family`; those of the other family stay.
  virtual common::Status SetServers(std::uint32_t interface_index, Family family,
                                    const std::vector<std::string>& servers) = 0;
  // Takes back what SetServers did for the interface.
  virtual common::Status Revert(std::uint32_t interface_index) = 0;
  virtual common::Status FlushCache() = 0;
};

// systemd-resolved on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set); none when it does not run.
std::unique_ptr<DnsBackend> ConnectResolved();

// /etc/resolv.conf, its original kept in the data folder until Revert or RestoreKeptResolvConf.
std::unique_ptr<DnsBackend> MakeResolvConfBackend();

// Puts back the kept original of /etc/resolv.conf; answers whether there was one.
common::Result<bool> RestoreKeptResolvConf();

}  // namespace zelto::platform::linux_backend
