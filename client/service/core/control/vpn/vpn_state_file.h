// The VPN state file "service-state.json" in the data folder: whether the VPN was connected, to which
// tunnel, with which rule configuration and whether it should be connected again after a restart. The
// service only reports that intent in its log; it never reconnects from this file.
//
// File layout (two-space indent, no line feed at the end; empty texts left out):
//   {
//     "vpn_connected": true,
//     "server_id": "abcd1234",
//     "rule_type": "cn_whitelist",
//     "last_save_time": "2026-01-15T07:10:55.123+08:00",
//     "auto_reconnect": true
//   }
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "client/service/common/error.h"
#include "client/service/core/control/vpn/vpn_clock.h"

namespace zelto::control {

// A point in time as Unix seconds and nanoseconds; also holds dates far outside the system clock's range.
struct SaveTime {
  std::int64_t Seconds = 0;
  std::int32_t Nanos = 0;
  bool operator==(const SaveTime&) const = default;
};

SaveTime ToSaveTime(std::chrono::system_clock::time_point when);

// RFC 3339 in the machine's time zone with up to nine fraction digits (trailing zeros dropped) and "Z" at a
// zero offset; none (never saved) is "0001-01-01T00:00:00Z".
std::string FormatSaveTime(const std::optional<SaveTime>& time);
// Reads what FormatSaveTime writes, with any offset.
common::Result<SaveTime> ParseSaveTime(std::string_view text);

struct PersistentState {
  bool VPNConnected = false;
  std::string ServerID;  // the active tunnel's id
  std::string RuleType;  // the configuration's proxy rule
  std::optional<SaveTime> LastSaveTime;
  bool AutoReconnect = false;
  bool operator==(const PersistentState&) const = default;
};

std::string EncodeState(const PersistentState& state);
// Unknown keys are ignored, a missing key keeps its zero value, a value of the wrong type fails.
common::Result<PersistentState> DecodeState(std::string_view text);

class StateSaver {
 public:
  explicit StateSaver(std::shared_ptr<Clock> clock);

  // Creates `dir` (an empty one means "/var/lib/zelto-service"), fixes the file path and loads the previous
  // record, which is kept only when saved at most an hour ago (a later time counts as fresh). Fails only
  // when the folder cannot be made; a file that cannot be read is logged and left.
  common::Status Init(std::string dir);
  common::Status SaveVPNState(bool connected, std::string server_id, std::string rule_type);
  // Clears only the reconnect intent; the other fields keep their values.
  common::Status ClearAutoReconnect();
  // Logs what the record asks for; with a server id it waits 5 s (ends early when `stop` is requested).
  void AutoReconnectIfNeeded(std::stop_token stop = {});

  PersistentState Record() const;
  std::filesystem::path Path() const;

  // Runs AutoReconnectIfNeeded 5 s from now on a thread of its own (once); the stop, or the saver's end,
  // ends the wait and joins it.
  void StartAutoReconnectCheck();
  void StopAutoReconnectCheck();

 private:
  common::Status saveState();  // write lock held
  common::Status loadState();

  std::shared_ptr<Clock> clock_;
  mutable std::shared_mutex mu_;
  std::filesystem::path path_;  // empty until Init succeeded
  PersistentState state_;
  std::mutex check_mu_;
  std::jthread check_;  // last: its task reads the fields above
};

// The service's state file (built by its state saver stage); ends the process when there is none.
StateSaver& GlobalStateSaver();
// Init of the process-wide saver in the data folder of config::GetDir (its first caller at start-up).
common::Status InitStateSaver();
common::Status SaveVPNState(bool connected, std::string server_id, std::string rule_type);
common::Status ClearAutoReconnect();

// The service's state file's auto-reconnect check.
void StartAutoReconnectCheck();
void StopAutoReconnectCheck();

}  // namespace zelto::control
