// DNS servers set per link through systemd-resolved's D-Bus interface (org.freedesktop.resolve1).
#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/service/common/format.h"
#include "client/service/common/thread_pools.h"
#include "client/service/core/platform/address_text.h"
#include "client/service/core/platform/linux/dns_backend.h"
#include "client/service/log/log.h"

namespace zelto::platform::linux_backend {
namespace {

// Every call below goes to the manager object; only the link's DNS property is read from the
// per-link object whose path GetLink returns, under kLink.
constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kManagerPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";

// sd_bus_flush_close_unref sends what is still queued and closes the connection before dropping
// the reference, so a backend's connection ends with it.
struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// A D-Bus error (or a failed local step) as an error value carrying the errno.
class CallError {
 public:
  CallError() = default;
  ~CallError() { sd_bus_error_free(&error_); }
  CallError(const CallError&) = delete;
  CallError& operator=(const CallError&) = delete;
  sd_bus_error* get() { return &error_; }
  // Uses the D-Bus error's message when the call filled one, else strerror of the negated return,
  // since sd-bus returns negative errno values: r = -13 gives EACCES's text and errno 13.
  common::Error ToError(std::string_view what, int r) const {
    const char* text = error_.message != nullptr ? error_.message : std::strerror(-r);
    return common::Errorf("%s: %s", what, text).WithErrno(-r);
  }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// family as resolved reports it or AF_INET/AF_INET6 from SetServers, bytes the raw address (4 or
// 16); defaulted equality lets the guard compare whole lists.
struct DnsAddress {
  int family;
  std::vector<std::uint8_t> bytes;
  bool operator==(const DnsAddress&) const = default;
};

// How often a guard looks whether the link still has our servers: resolved tells no one when another
// program (or its own restart) drops them.
constexpr std::chrono::milliseconds kLinkGuardPeriod{1000};

class ResolvedBackend final : public DnsBackend {
 public:
  explicit ResolvedBackend(Bus bus) : bus_(std::move(bus)) {}

  common::Status SetServers(std::uint32_t interface_index, Family family,
                            const std::vector<std::string>& servers) override {
    // SetLinkDNS replaces the link's whole list, so the other family's servers go along in the same call.
    std::vector<DnsAddress> addresses;
    const int wanted = family == Family::IPv4 ? AF_INET : AF_INET6;
    for (auto& kept : LinkServers(interface_index)) {
      if (kept.family != wanted) addresses.push_back(std::move(kept));
    }
    for (const auto& server : servers) {
      const auto address = ParseAddress(server);
      // Text that is not an address is skipped, not an error; with nothing kept and nothing
      // parsed, an empty list is sent.
      if (!address) continue;
      if (address->is_v4()) {
        const auto bytes = address->to_v4().to_bytes();
        addresses.push_back({AF_INET, {bytes.begin(), bytes.end()}});
      } else {
        const auto bytes = address->to_v6().to_bytes();
        addresses.push_back({AF_INET6, {bytes.begin(), bytes.end()}});
      }
    }
    return ApplyLinkServers(interface_index, addresses);
  }

  // Makes `addresses` the link's whole list of servers.
  common::Status ApplyLinkServers(std::uint32_t interface_index, const std::vector<DnsAddress>& addresses) {
    // The domain and route calls run only after SetLinkDNS succeeded; a later failure leaves the
    // new servers in place.
    if (auto set = SetLinkDNS(interface_index, addresses); !set.ok()) return set;
    // Every name goes to this link's servers, and the link is a default route for DNS.
    CallError error;
    // In "ia(sb)" the first 1 is the array's element count, then "~." with true marks a
    // routing-only domain that matches every name.
    int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "SetLinkDomains", error.get(),
                               nullptr, "ia(sb)", static_cast<std::int32_t>(interface_index), 1, "~.", 1);
    if (r < 0) return error.ToError("SetLinkDomains", r);
    // A fresh error object for this call, as sd-bus wants an unset one for each call.
    CallError route_error;
    r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "SetLinkDefaultRoute",
                           route_error.get(), nullptr, "ib", static_cast<std::int32_t>(interface_index), 1);
    if (r < 0) return route_error.ToError("SetLinkDefaultRoute", r);
    return {};
  }

  // RevertLink drops every per-link setting resolved holds for the interface (servers of both
  // families, domains, default route), not one family's.
  common::Status Revert(std::uint32_t interface_index) override {
    CallError error;
    const int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "RevertLink", error.get(),
                                     nullptr, "i", static_cast<std::int32_t>(interface_index));
    if (r < 0) return error.ToError("RevertLink", r);
    return {};
  }

  common::Status FlushCache() override {
    CallError error;
    const int r = sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "FlushCaches", error.get(),
                                     nullptr, "");
    if (r < 0) return error.ToError("FlushCaches", r);
    return {};
  }

  std::unique_ptr<DnsSettingsGuard> Guard(std::uint32_t interface_index) override;

  // The link's current servers; none when resolved cannot tell.
  std::vector<DnsAddress> LinkServers(std::uint32_t interface_index) {
    std::vector<DnsAddress> servers;
    CallError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus_.get(), kService, kManagerPath, kManager, "GetLink", error.get(), &raw, "i",
                           static_cast<std::int32_t>(interface_index)) < 0) {
      return servers;
    }
    // The reply owns the string path points into, so it has to stay alive through the property
    // call below.
    Message reply(raw);
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "o", &path) < 0) return servers;
    CallError property_error;
    raw = nullptr;
    if (sd_bus_get_property(bus_.get(), kService, path, kLink, "DNS", property_error.get(), &raw, "a(iay)") <
        0) {
      return servers;
    }
    Message value(raw);
    if (sd_bus_message_enter_container(value.get(), 'a', "(iay)") < 0) return servers;
    // enter_container returns 0 when no struct is left, ending the loop; a negative return ends it
    // too.
    while (sd_bus_message_enter_container(value.get(), 'r', "iay") > 0) {
      std::int32_t family = 0;
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (sd_bus_message_read(value.get(), "i", &family) < 0 ||
          sd_bus_message_read_array(value.get(), 'y', &bytes, &size) < 0) {
        break;
      }
      const auto* begin = static_cast<const std::uint8_t*>(bytes);
      servers.push_back({family, {begin, begin + size}});
      // Leaving the struct moves the read position to the next one.
      sd_bus_message_exit_container(value.get());
    }
    return servers;
  }

 private:
  // The call is built by hand because the array's length is known only at run time. r carries the
  // first failure: once negative, every later step is skipped and one error comes out.
  common::Status SetLinkDNS(std::uint32_t interface_index, const std::vector<DnsAddress>& addresses) {
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(bus_.get(), &raw, kService, kManagerPath, kManager, "SetLinkDNS");
    if (r < 0) return CallError().ToError("SetLinkDNS", r);
    Message call(raw);
    r = sd_bus_message_append(call.get(), "i", static_cast<std::int32_t>(interface_index));
    if (r >= 0) r = sd_bus_message_open_container(call.get(), 'a', "(iay)");
    for (const auto& address : addresses) {
      if (r >= 0) r = sd_bus_message_open_container(call.get(), 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(call.get(), "i", static_cast<std::int32_t>(address.family));
      if (r >= 0)
        r = sd_bus_message_append_array(call.get(), 'y', address.bytes.data(), address.bytes.size());
      if (r >= 0) r = sd_bus_message_close_container(call.get());
    }
    if (r >= 0) r = sd_bus_message_close_container(call.get());
    if (r < 0) return CallError().ToError("SetLinkDNS", r);
    CallError error;
    // Timeout 0 means the bus's default timeout.
    r = sd_bus_call(bus_.get(), call.get(), 0, error.get(), nullptr);
    if (r < 0) return error.ToError("SetLinkDNS", r);
    return {};
  }

  Bus bus_;
};

// Sets the link's servers again whenever a look finds them changed, on a thread of its own with a bus
// connection of its own.
class ResolvedLinkGuard final : public DnsSettingsGuard {
 public:
  // thread_ is assigned in the body, after every field Run reads is set; the backend is the
  // guard's own, so its D-Bus calls never share the creator's connection.
  ResolvedLinkGuard(std::unique_ptr<ResolvedBackend> backend, std::uint32_t interface_index,
                    std::vector<DnsAddress> ours)
      : backend_(std::move(backend)), interface_index_(interface_index), ours_(std::move(ours)) {
    thread_ = std::thread([this] { Run(); });
  }
  // stopping_ is set under mu_ so Run cannot miss it between its predicate check and its wait;
  // join waits out a look in progress, D-Bus calls included.
  ~ResolvedLinkGuard() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  ResolvedLinkGuard(const ResolvedLinkGuard&) = delete;
  ResolvedLinkGuard& operator=(const ResolvedLinkGuard&) = delete;

 private:
  void Run() {
    common::NameThisThread("dns-guard");
    std::unique_lock lock(mu_);
    // wait_for with a predicate returns false on each period's timeout (look again) and true once
    // stopping_ is set. The lock is let go around the D-Bus calls so the destructor never waits on
    // mu_ for them.
    while (!wake_.wait_for(lock, kLinkGuardPeriod, [this] { return stopping_; })) {
      lock.unlock();
      // The comparison is in order, so the same servers in another order count as changed and are
      // set again.
      if (backend_->LinkServers(interface_index_) != ours_) {
        if (auto set = backend_->ApplyLinkServers(interface_index_, ours_); set.ok()) {
          log::Info("[windows-dns] DNS servers of link %d were reset by another program: set again",
                    interface_index_);
        } else {
          log::Debug("[windows-dns] could not set the DNS servers of link %d again: %v", interface_index_,
                     set.error());
        }
      }
      lock.lock();
    }
  }

  const std::unique_ptr<ResolvedBackend> backend_;
  const std::uint32_t interface_index_;
  const std::vector<DnsAddress> ours_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under mu_
  std::thread thread_;
};

// Declared ahead because Guard, defined before it, opens a second connection with it.
std::unique_ptr<ResolvedBackend> ConnectResolvedBackend();

// ours is what the link holds now, read back from resolved, not what SetServers was given. No
// servers read, or no second connection, means no guard: nullptr.
std::unique_ptr<DnsSettingsGuard> ResolvedBackend::Guard(std::uint32_t interface_index) {
  std::vector<DnsAddress> ours = LinkServers(interface_index);
  if (ours.empty()) return nullptr;
  auto own = ConnectResolvedBackend();
  if (!own) return nullptr;
  return std::make_unique<ResolvedLinkGuard>(std::move(own), interface_index, std::move(ours));
}

// Null when the system bus cannot be opened or resolve1 has no owner on it; NameHasOwner asks
// without starting resolved.
std::unique_ptr<ResolvedBackend> ConnectResolvedBackend() {
  sd_bus* raw = nullptr;
  if (sd_bus_open_system(&raw) < 0) return nullptr;
  Bus bus(raw);
  CallError error;
  sd_bus_message* reply_raw = nullptr;
  if (sd_bus_call_method(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", error.get(), &reply_raw, "s", kService) < 0) {
    return nullptr;
  }
  Message reply(reply_raw);
  int running = 0;
  if (sd_bus_message_read(reply.get(), "b", &running) < 0 || running == 0) return nullptr;
  return std::make_unique<ResolvedBackend>(std::move(bus));
}

}  // namespace

// The entry point outside the anonymous namespace; callers see only the DnsBackend interface.
std::unique_ptr<DnsBackend> ConnectResolved() {
  return ConnectResolvedBackend();
}

}  // namespace zelto::platform::linux_backend
