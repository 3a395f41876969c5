// Finding an adapter by name on top of the adapter list: the same matching for the bounded retry and the
// timed wait.
#include <thread>

#include "client/service/common/format.h"
#include "client/service/core/platform/network.h"
#include "client/service/log/log.h"

namespace zelto::platform {
namespace {

// Number of list passes GetAdapterByName makes. The pause comes from the caller and happens only
// between passes, so at most four pauses.
constexpr int kLookupAttempts = 5;

// The first adapter in list order whose friendly name, description or GUID equals `name` wins. The
// pointer points into `adapters` and is valid only while that vector lives.
const NetworkAdapter* FindByName(const std::vector<NetworkAdapter>& adapters, std::string_view name) {
  for (const auto& adapter : adapters) {
    if (adapter.FriendlyName == name || adapter.Description == name || adapter.GUID == name) return &adapter;
  }
  return nullptr;
}

}  // namespace

common::Result<NetworkAdapter> GetAdapterByName(std::string_view name,
                                                std::chrono::milliseconds retry_pause) {
  log::Trace("[windows-net] GetAdapterByName: searching for %q", name);
  for (int attempt = 1; attempt <= kLookupAttempts; ++attempt) {
    auto adapters = GetAdapters();
    // A failed listing ends the search at once instead of using up the remaining attempts.
    if (!adapters.ok()) {
      log::Warn("[windows-net] GetAdapterByName: GetAdapters failed on attempt %d: %v", attempt,
                adapters.error());
      return common::Errorf("GetAdapters failed: %w", adapters.error());
    }
    if (const NetworkAdapter* found = FindByName(*adapters, name)) {
      log::Debug("[windows-net] GetAdapterByName: found %q (IfIdx=%d, LUID=%d) on attempt %d",
                 found->FriendlyName, found->InterfaceIndex, found->LUID, attempt);
      // Copied out, since `found` points into the local list.
      return *found;
    }
    // No pause after the last attempt.
    if (attempt < kLookupAttempts) {
      log::Trace("[windows-net] GetAdapterByName: %q not found, retry %d/5 in 500ms", name, attempt + 1);
      std::this_thread::sleep_for(retry_pause);
    }
  }
  log::Warn("[windows-net] GetAdapterByName: %q not found after 5 attempts", name);
  return common::Errorf("adapter not found by name: %s", name);
}

common::Result<NetworkAdapter> WaitForAdapter(std::string_view name, std::chrono::milliseconds limit,
                                              std::chrono::milliseconds poll) {
  log::Trace("[windows-net] WaitForAdapter: waiting for %q (timeout=%v)", name, limit);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Unlike GetAdapterByName, listing failures are only logged and polling goes on until the
  // deadline. A zero limit makes no pass at all, and the last pause can run past the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    auto adapters = GetAdapters();
    if (!adapters.ok()) {
      log::Debug("[windows-net] WaitForAdapter: GetAdapters failed: %v", adapters.error());
    } else if (const NetworkAdapter* found = FindByName(*adapters, name)) {
      log::Debug("[windows-net] WaitForAdapter: found %q (IfIdx=%d)", name, found->InterfaceIndex);
      return *found;
    }
    std::this_thread::sleep_for(poll);
  }
  log::Warn("[windows-net] WaitForAdapter: %q not found after %v", name, limit);
  return common::Errorf("adapter %q not found within %v", name, limit);
}

}  // namespace zelto::platform
