// The DNS operations of the network layer, on whichever backend this machine uses: systemd-resolved when it
// runs, /etc/resolv.conf otherwise. Chosen afresh on every call, so nothing is remembered between calls
// except the kept original of resolv.conf.
#include "client/service/common/format.h"
#include "client/service/core/platform/address_text.h"
#include "client/service/core/platform/linux/dns_backend.h"
#include "client/service/core/platform/network.h"
#include "client/service/log/log.h"

namespace zelto::platform {
namespace {

using linux_backend::DnsBackend;
using linux_backend::Family;

std::unique_ptr<DnsBackend> ActiveBackend() {
  if (auto resolved = linux_backend::ConnectResolved()) return resolved;
  return linux_backend::MakeResolvConfBackend();
}

// The IPv4 and IPv6 operations differ in family and wording only.
struct DnsOperation {
  const char* name;
  Family family;
  const char* failure_note;  // appended to the IPv4 failure warning only
};

common::Status SetDnsServer(const DnsOperation& operation, const NetworkAdapter& adapter,
                            std::string_view dns) {
  log::Trace(common::Sprintf("[windows-net] %s: GUID=%s, DNS=%s", operation.name, adapter.GUID, dns));
  const auto address = ParseAddress(dns);
  if (!address || address->is_v4() != (operation.family == Family::IPv4)) {
    log::Warn(common::Sprintf("[windows-net] %s: invalid DNS server: %s", operation.name, dns));
    return common::Errorf("invalid DNS server: %s", dns);
  }
  auto set = ActiveBackend()->SetServers(adapter.InterfaceIndex, operation.family, {std::string(dns)});
  if (!set.ok()) {
    const int ret = set.error().Errno();
    log::Debug(common::Sprintf("[windows-net] %s: %v", operation.name, set.error()));
    log::Warn(
        common::Sprintf("[windows-net] %s: failed ret=%d%s", operation.name, ret, operation.failure_note));
    return common::Error(common::Sprintf("%s failed: ret=%d", operation.name, ret), set.error())
        .WithErrno(ret);
  }
  log::Debug(common::Sprintf("[windows-net] %s: OK (GUID=%s, DNS=%s)", operation.name, adapter.GUID, dns));
  return {};
}

}  // namespace

common::Status SetInterfaceDnsSettings(const NetworkAdapter& adapter, std::string_view dns) {
  return SetDnsServer({"SetInterfaceDnsSettings", Family::IPv4, " (Windows 10 1809+ required)"}, adapter,
                      dns);
}

common::Status SetInterfaceDnsSettingsIPv6(const NetworkAdapter& adapter, std::string_view dns) {
  return SetDnsServer({"SetInterfaceDnsSettingsIPv6", Family::IPv6, ""}, adapter, dns);
}

common::Status RevertInterfaceDnsSettings(const NetworkAdapter& adapter) {
  // A resolv.conf kept by an earlier call goes back even when resolved has started since.
  auto restored = linux_backend::RestoreKeptResolvConf();
  if (!restored.ok()) return restored.error();
  if (auto resolved = linux_backend::ConnectResolved()) return resolved->Revert(adapter.InterfaceIndex);
  return {};
}

std::unique_ptr<DnsSettingsGuard> GuardInterfaceDnsSettings(const NetworkAdapter& adapter) {
  return ActiveBackend()->Guard(adapter.InterfaceIndex);
}

common::Result<bool> RestoreKeptDnsConfiguration() {
  return linux_backend::RestoreKeptResolvConf();
}

common::Status KeepDnsConfiguration() {
  if (linux_backend::ConnectResolved()) return {};
  return linux_backend::KeepResolvConfOriginal();
}

common::Status FlushDNSCache() {
  common::Status flushed;
  for (int call = 0; call < 2; ++call) {
    flushed = ActiveBackend()->FlushCache();
    if (!flushed.ok()) log::Trace("[windows-dns] FlushDNSCache: %v", flushed.error());
  }
  return flushed;
}

}  // namespace zelto::platform
