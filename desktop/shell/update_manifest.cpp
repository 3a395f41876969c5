/*
 * Reads an update manifest (a JSON object with a version, optional notes and a url and signature
 * for each platform) into a Release, and orders semantic versions. compare_semver compares major,
 * minor and patch in turn, then the pre-release through compare_pre_release, which splits it on
 * dots and ranks each identifier as a number or as text. parse_update_manifest stops at the first
 * missing or mistyped field and returns that error text instead of a Release.
 */
#include "update_manifest.h"

#include <charconv>
#include <vector>

#include "strict_json.h"

namespace zelto::desktop {
namespace {

// Empty text gives no parts; otherwise empty parts are kept, so "rc..1" gives "rc", "", "1" and
// "1" gives just "1".
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  if (text.empty()) return parts;
  while (true) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// Only a whole run of decimal digits counts, so "", "1a" and a value past the uint64 range come
// back empty and rank as text, while "007" reads as 7.
std::optional<std::uint64_t> numeric(std::string_view identifier) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(identifier.data(), identifier.data() + identifier.size(), value);
  if (ec != std::errc() || end != identifier.data() + identifier.size()) return std::nullopt;
  return value;
}

// Returns -1, 0 or 1. Example: "alpha.1" against "alpha.beta" gives -1 because 1 is numeric;
// "alpha" against "alpha.1" gives -1 because the shared identifiers are equal and the shorter list
// ranks lower.
int compare_pre_release(std::string_view a, std::string_view b) {
  // A version without a pre-release ranks above one with it.
  if (a.empty() || b.empty()) return a.empty() == b.empty() ? 0 : (a.empty() ? 1 : -1);
  auto left = split_dots(a), right = split_dots(b);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    auto x = numeric(left[i]), y = numeric(right[i]);
    if (x && y) {
      if (*x != *y) return *x < *y ? -1 : 1;
    } else if (x || y) {
      return x ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = left[i].compare(right[i]); c != 0) {
      return c < 0 ? -1 : 1;
    }
  }
  if (left.size() == right.size()) return 0;
  return left.size() < right.size() ? -1 : 1;
}

// Returns null when the key is absent, so callers can tell a missing member from one that holds
// JSON null.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Example: 1.2.3 against 1.10.0 returns -1 at the minor number; 1.0.0-rc.1 against 1.0.0 reaches
// compare_pre_release and returns -1.
int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return compare_pre_release(a.pre_release, b.pre_release);
}

std::variant<Release, std::string> parse_update_manifest(std::string_view text, std::string_view platform) {
  std::string error;
  auto doc = parse_strict_json(text, error);
  if (!doc) return "invalid update manifest: " + error;
  if (!doc->is_object()) return std::string("invalid update manifest: not a JSON object");
  Release release;
  const nlohmann::json* version = member(*doc, "version");
  if (version == nullptr || !version->is_string()) {
    return std::string("invalid update manifest: `version` must be a string");
  }
  release.version = version->get<std::string>();
  if (!parse_semver(release.version, release.semver)) {
    return "invalid update manifest: version \"" + release.version + "\" is not a semantic version";
  }
  // An absent or null `notes` leaves release.notes unset; any other value that is not a string is
  // an error.
  if (const nlohmann::json* notes = member(*doc, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return std::string("invalid update manifest: `notes` must be a string");
    release.notes = notes->get<std::string>();
  }
  const nlohmann::json* platforms = member(*doc, "platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return std::string("invalid update manifest: `platforms` must be an object");
  }
  // A missing platform gets its own message without the "invalid update manifest" prefix; an entry
  // that is not an object falls through to the url/signature error.
  const nlohmann::json* entry = member(*platforms, std::string(platform).c_str());
  if (entry == nullptr) return "the update manifest has no release for platform " + std::string(platform);
  const nlohmann::json* url = entry->is_object() ? member(*entry, "url") : nullptr;
  const nlohmann::json* signature = entry->is_object() ? member(*entry, "signature") : nullptr;
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return "invalid update manifest: platform " + std::string(platform) +
           " needs the strings `url` and `signature`";
  }
  release.url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

}  // namespace zelto::desktop
