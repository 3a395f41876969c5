#include "client/service/core/config/device_id.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "client/service/common/format.h"
#include "client/service/common/owned.h"
#include "client/service/common/storage.h"
#include "client/service/core/config/config_state.h"
#include "client/service/core/config/fatal.h"
#include "client/service/log/log.h"

namespace zelto::config {
namespace {

constexpr const char* kUdidKey = "j6.udid";
constexpr std::size_t kUdidBytes = 24;

void SetIdentity(ConfigState& state, std::string value) {
  std::unique_lock lock(state.identity_lock);
  state.identity = std::move(value);
}

// 24 bytes of the system's cryptographic random source, two lower-case hexadecimal digits each.
common::Result<std::string> GenerateGloballyUniqueID() {
  std::array<unsigned char, kUdidBytes> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    const char* reason = ERR_reason_error_string(ERR_get_error());
    return common::Errorf("failed to generate random bytes: %w",
                          common::Error(reason != nullptr ? reason : "random source failed"));
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : bytes) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0f];
  }
  return hex;
}

void InitializeIdentity(ConfigState& state) {
  if (auto stored = common::DataGet<std::string>(kUdidKey); stored && !stored->empty()) {
    SetIdentity(state, *stored);
    log::Info("[j6udid] Desktop using stored UDID: %s", *stored);
    return;
  }
  auto generated = GenerateGloballyUniqueID();
  if (!generated) {
    log::Error("[j6udid] Failed to generate UDID: %v", generated.error());
    FailFatally(common::Errorf("failed to generate J6UDID: %w", generated.error()));
  }
  SetIdentity(state, *generated);
  if (common::Status saved = common::DataSet(kUdidKey, *generated); !saved) {
    log::Warn("[j6udid] Failed to save UDID: %v", saved.error());
  }
  log::Info("[j6udid] Desktop generated new UDID: %s", *generated);
}

}  // namespace

std::string GetJ6UDID() {
  ConfigState& state = common::Owned<ConfigState>::Get();
  std::call_once(state.identity_read, InitializeIdentity, std::ref(state));
  std::string udid;
  {
    std::shared_lock lock(state.identity_lock);
    udid = state.identity;
  }
  log::Debug("[j6udid] GetJ6UDID: udid=%s", udid);
  return udid;
}

}  // namespace zelto::config
