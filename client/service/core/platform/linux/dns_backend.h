// The two ways this machine's DNS servers are set for an adapter: systemd-resolved over D-Bus, or
// /etc/resolv.conf itself.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/service/common/error.h"
#include "client/service/core/platform/linux/resolver_file.h"
#include "client/service/core/platform/network.h"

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
  // Keeps the interface's servers as they are now against other programs until the guard ends.
  virtual std::unique_ptr<DnsSettingsGuard> Guard(std::uint32_t interface_index) = 0;
};

// systemd-resolved on the system bus ($DBUS_SYSTEM_BUS_ADDRESS when set); none when it does not run.
std::unique_ptr<DnsBackend> ConnectResolved();

// /etc/resolv.conf, its original kept in the data folder until Revert or RestoreKeptResolvConf. A test
// gives `faults` to stop a write of ours half-way (by throwing), as a crash would, or to act in between.
std::unique_ptr<DnsBackend> MakeResolvConfBackend(ResolverWriteFaults faults = {});

// Keeps the original of /etc/resolv.conf in the data folder unless one is kept already.
common::Status KeepResolvConfOriginal();

// Puts back the kept original of /etc/resolv.conf; answers whether there was one. A file another program
// wrote after ours stays as it is (the kept original is then dropped); a file holding a write of ours that
// never finished does not count as another program's.
common::Result<bool> RestoreKeptResolvConf();

}  // namespace zelto::platform::linux_backend
