/*
 * Keeps the VPN record in a JSON file in the data folder and reads it back at start-up.
 * EncodeState and DecodeState turn the PersistentState record into text and back, and the save
 * time goes through FormatSaveTime and ParseSaveTime as Unix seconds plus nanoseconds. StateSaver
 * holds the record under a shared mutex. Init must come first, since it fixes the path that every
 * later save writes to; SaveVPNState and ClearAutoReconnect then change the record and rewrite the
 * whole file. The auto-reconnect check reads the record on a jthread of the saver's own and only
 * logs what the record asks for.
 */
#include "client/service/core/control/vpn/vpn_state_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <nlohmann/json.hpp>

#include "client/service/common/atomic_file.h"
#include "client/service/common/format.h"
#include "client/service/common/json_nesting.h"
#include "client/service/common/owned.h"
#include "client/service/common/time_text.h"
#include "client/service/core/config/config.h"
#include "client/service/log/log.h"

namespace zelto::control {
namespace {

using std::chrono::seconds;

constexpr const char* kFileName = "service-state.json";
constexpr const char* kFallbackDir = "/var/lib/zelto-service";
constexpr const char* kZeroTime = "0001-01-01T00:00:00Z";
// Unix seconds of the zero time written for "never saved": the days from the epoch back to year 1
// (a negative count) times 86400. DecodeState compares each parsed time with this value.
constexpr SaveTime kZeroSaveTime{
    std::chrono::sys_days(std::chrono::year(1) / std::chrono::January / 1).time_since_epoch().count() *
    86400};
constexpr std::int64_t kFreshSeconds = 3600;
// The background check uses this delay twice, once before AutoReconnectIfNeeded runs and once
// inside it, so the completion line comes 10 s after StartAutoReconnectCheck.
constexpr auto kAutoReconnectDelay = seconds(5);

// Reads exactly `width` decimal digits at `pos`; -1 when they are not there.
int Digits(std::string_view text, std::size_t pos, std::size_t width) {
  // The length is checked first, so a short text gives -1 instead of being read past its end.
  // ParseSaveTime relies on this before it indexes the separators.
  if (pos + width > text.size()) return -1;
  int value = 0;
  const char* begin = text.data() + pos;
  const auto [end, ec] = std::from_chars(begin, begin + width, value);
  // If from_chars stops inside the width, the end check fails: "1a" with width 2 parses only "1"
  // and gives -1.
  return ec == std::errc() && end == begin + width ? value : -1;
}

common::Error BadTime(std::string_view text) {
  return common::Errorf("parsing time %q as \"2006-01-02T15:04:05Z07:00\": cannot parse", std::string(text));
}

// true when `saved` lies at most an hour before `now` (or after it).
bool IsFresh(const SaveTime& saved, const SaveTime& now) {
  // Whole seconds decide first, and the nanoseconds count only at exactly 3600 s. Example: saved
  // {100, 500} and now {3700, 400} are just under an hour apart and fresh; now {3700, 600} is 100
  // ns over and stale. A saved time after now gives a negative difference, which is fresh.
  const std::int64_t whole = now.Seconds - saved.Seconds;
  if (whole != kFreshSeconds) return whole < kFreshSeconds;
  return now.Nanos <= saved.Nanos;
}

// A missing or null key leaves `out` as it is.
template <class T>
common::Status DecodeField(const nlohmann::json& object, const char* key, T& out) {
  const auto found = object.find(key);
  if (found == object.end() || found->is_null()) return {};
  constexpr bool kBool = std::is_same_v<T, bool>;
  // Only bool and string fields pass through here: every non-bool T must be a JSON string, and the
  // error names the key.
  if (kBool ? !found->is_boolean() : !found->is_string()) {
    return common::Errorf("state field %q is not a %s", key, kBool ? "boolean" : "string");
  }
  out = found->get<T>();
  return {};
}

}  // namespace

SaveTime ToSaveTime(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  // floor, not truncation, keeps Nanos in [0, 1e9) for instants before the epoch: -0.25 s becomes
  // {-1, 750000000}.
  const auto whole = std::chrono::floor<seconds>(since_epoch);
  return {whole.count(),
          static_cast<std::int32_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - whole).count())};
}

std::string FormatSaveTime(const std::optional<SaveTime>& time) {
  if (!time) return kZeroTime;
  // The offset is the local zone's at that instant, so one SaveTime prints differently per zone
  // but parses back to the same seconds.
  return common::FormatRFC3339(time->Seconds, time->Nanos, common::LocalOffsetAt(time->Seconds));
}

common::Result<SaveTime> ParseSaveTime(std::string_view text) {
  // 2006-01-02T15:04:05[.fraction](Z|+07:00)
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // The digit checks come first in this || chain. All six succeed only when the text has at least
  // 19 characters, so the separator indexes after them stay in range.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || text[4] != '-' ||
      text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return BadTime(text);
  }
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                         std::chrono::day(day)};
  // year_month_day::ok rejects impossible dates such as month 13 or a 30th of February; a second
  // of 60 is refused too.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return BadTime(text);

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  // At most nine fraction digits are kept; further digits are read but dropped. Example: ".5"
  // gives nanos 5, which eight multiplications pad to 500000000.
  if (pos < text.size() && text[pos] == '.') {
    std::size_t digits = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    // A dot with no digit after it fails.
    if (digits == 0) return BadTime(text);
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int64_t offset = 0;
  const std::string_view zone = text.substr(pos);
  // Anything other than Z must be exactly "+hh:mm" or "-hh:mm". An empty rest (no zone at all)
  // fails because its size is not 6.
  if (zone != "Z" && zone != "z") {
    const int zone_hours = Digits(zone, 1, 2), zone_minutes = Digits(zone, 4, 2);
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':' || zone_hours < 0 ||
        zone_hours > 23 || zone_minutes < 0 || zone_minutes > 59) {
      return BadTime(text);
    }
    // Local time minus the offset gives UTC: "15:10:55+08:00" has offset 28800 and gives the same
    // seconds as "07:10:55Z".
    offset = (zone_hours * 3600 + zone_minutes * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  return SaveTime{days * 86400 + hour * 3600 + minute * 60 + second - offset, nanos};
}

std::string EncodeState(const PersistentState& state) {
  // ordered_json keeps insertion order, so the keys appear in the file in the order they are set
  // below.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["vpn_connected"] = state.VPNConnected;
  // Empty texts are left out; DecodeState reads a missing key back as the empty default, so the
  // record still round-trips.
  if (!state.ServerID.empty()) j["server_id"] = state.ServerID;
  if (!state.RuleType.empty()) j["rule_type"] = state.RuleType;
  j["last_save_time"] = FormatSaveTime(state.LastSaveTime);
  j["auto_reconnect"] = state.AutoReconnect;
  // Text that is not UTF-8 (a server id from outside) is saved with U+FFFD in its place.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

common::Result<PersistentState> DecodeState(std::string_view text) {
  PersistentState state;
  try {
    // Runs before parse so that too-deep nesting fails before the parser recurses into it.
    common::RefuseDeepJSON(text);
    const nlohmann::json j = nlohmann::json::parse(text);
    // A file holding just null loads as the empty record.
    if (j.is_null()) return state;
    if (!j.is_object()) return common::Error("state file does not hold a JSON object");
    std::string saved;
    // All five fields are decoded into the record before any status is checked; the first failure
    // in key order is returned.
    for (common::Status decoded :
         {DecodeField(j, "vpn_connected", state.VPNConnected), DecodeField(j, "server_id", state.ServerID),
          DecodeField(j, "rule_type", state.RuleType), DecodeField(j, "last_save_time", saved),
          DecodeField(j, "auto_reconnect", state.AutoReconnect)}) {
      if (!decoded) return decoded.error();
    }
    // The key is looked up again because `saved` alone cannot tell a missing time from an empty
    // string, and an empty string would fail to parse.
    if (const auto found = j.find("last_save_time"); found != j.end() && !found->is_null()) {
      auto parsed = ParseSaveTime(saved);
      if (!parsed) return parsed.error();
      // The zero time (in any offset) is how "never saved" is written: it reads back as never saved.
      if (*parsed != kZeroSaveTime) state.LastSaveTime = *parsed;
    }
  } catch (const nlohmann::json::exception& e) {
    // Parse errors and type errors from the JSON library come back as a status carrying the
    // library's message.
    return common::Error(e.what());
  }
  return state;
}

StateSaver::StateSaver(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

common::Status StateSaver::Init(std::string dir) {
  if (dir.empty()) dir = kFallbackDir;
  if (auto made = common::CreateFolders(dir, 0755); !made) return made.error();
  path_ = std::filesystem::path(dir) / kFileName;
  // A failed load is only logged; Init still succeeds, keeping the empty record.
  if (auto loaded = loadState(); !loaded)
    log::Warn("[state] Failed to load previous state: %v", loaded.error());
  log::Info("[state] State saver initialized: %s", path_);
  return {};
}

common::Status StateSaver::loadState() {
  auto text = common::ReadWholeFile(path_);
  if (!text) {
    // No file yet is not an error; the record stays empty.
    if (text.error().HasErrnoInChain(ENOENT)) return {};
    return text.error();
  }
  auto decoded = DecodeState(*text);
  if (!decoded) return decoded.error();
  state_ = std::move(*decoded);
  // A record with no save time, or one older than an hour, is replaced by the empty record, so a
  // stale intent does not survive a restart.
  if (state_.LastSaveTime && IsFresh(*state_.LastSaveTime, ToSaveTime(clock_->Now()))) {
    log::Info("[state] Loaded previous state: VPN=%v, Server=%s, AutoReconnect=%v", state_.VPNConnected,
              state_.ServerID, state_.AutoReconnect);
  } else {
    log::Warn("[state] State file too old, ignoring");
    state_ = PersistentState{};
  }
  return {};
}

common::Status StateSaver::saveState() {
  // Without Init there is no path. The caller has already changed the record, and the change
  // stays.
  if (path_.empty()) return common::PathError("open", "", ENOENT);
  // Written to a temporary file, flushed to disk and renamed over the old one: a crash never leaves a
  // half-written or empty state file.
  if (auto written = common::WriteFileAtomically(path_, EncodeState(state_), 0644); !written) {
    return written.error();
  }
  log::Debug("[state] State saved: VPN=%v, Server=%s, AutoReconnect=%v", state_.VPNConnected, state_.ServerID,
             state_.AutoReconnect);
  return {};
}

common::Status StateSaver::SaveVPNState(bool connected, std::string server_id, std::string rule_type) {
  std::unique_lock lock(mu_);
  state_.VPNConnected = connected;
  state_.ServerID = std::move(server_id);
  state_.RuleType = std::move(rule_type);
  state_.LastSaveTime = ToSaveTime(clock_->Now());
  // Each save sets the reconnect intent to the connected flag.
  state_.AutoReconnect = connected;
  return saveState();
}

common::Status StateSaver::ClearAutoReconnect() {
  std::unique_lock lock(mu_);
  state_.AutoReconnect = false;
  return saveState();
}

void StateSaver::AutoReconnectIfNeeded(std::stop_token stop) {
  std::string server_id;
  bool auto_reconnect = false;
  {
    // Copies the fields under the shared lock so that the 5 s sleep below holds no lock.
    std::shared_lock lock(mu_);
    server_id = state_.ServerID;
    auto_reconnect = state_.AutoReconnect;
  }
  if (!auto_reconnect) {
    log::Info("[state] Auto-reconnect disabled");
  } else if (!server_id.empty()) {
    log::Info("[state] Auto-reconnecting to server: %s (will trigger after 5s delay)", server_id);
    // A true result from Sleep ends the check early, before the completion line is logged.
    if (clock_->Sleep(kAutoReconnectDelay, stop)) return;
    log::Info("[state] Auto-reconnect delay completed, ready to reconnect");
  } else {
    log::Warn("[state] No server ID in state, cannot auto-reconnect");
  }
}

PersistentState StateSaver::Record() const {
  std::shared_lock lock(mu_);
  return state_;
}

std::filesystem::path StateSaver::Path() const {
  std::shared_lock lock(mu_);
  return path_;
}

void StateSaver::StartAutoReconnectCheck() {
  std::lock_guard lock(check_mu_);
  // Runs one check per saver until StopAutoReconnectCheck empties check_; a later Start can then
  // run it again.
  if (check_.joinable()) return;
  // The lambda captures this; check_ is the last member, so it is stopped and joined before the
  // fields the task reads are destroyed.
  check_ = std::jthread([this](std::stop_token stop) {
    if (clock_->Sleep(kAutoReconnectDelay, stop)) return;
    AutoReconnectIfNeeded(stop);
  });
}

void StateSaver::StopAutoReconnectCheck() {
  std::jthread task;
  {
    std::lock_guard lock(check_mu_);
    // Moved out under the lock and destroyed after the lock is released, so the join does not hold
    // check_mu_ while the task finishes.
    task = std::move(check_);
  }
  // The jthread's destructor requests the stop and joins.
}

StateSaver& GlobalStateSaver() {
  return common::Owned<StateSaver>::Get();
}

common::Status InitStateSaver() {
  return GlobalStateSaver().Init(config::GetDir());
}

common::Status SaveVPNState(bool connected, std::string server_id, std::string rule_type) {
  return GlobalStateSaver().SaveVPNState(connected, std::move(server_id), std::move(rule_type));
}

common::Status ClearAutoReconnect() {
  return GlobalStateSaver().ClearAutoReconnect();
}

void StartAutoReconnectCheck() {
  GlobalStateSaver().StartAutoReconnectCheck();
}

void StopAutoReconnectCheck() {
  GlobalStateSaver().StopAutoReconnectCheck();
}

}  // namespace zelto::control
