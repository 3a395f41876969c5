/*
 * Turns the text of an update manifest into a Release for one platform. It checks each field's
 * type in the order version, notes, platforms, then the platform's entry, and returns the first
 * error it meets as text. Parsing goes through parse_strict_json, so a body that is not JSON, or
 * one with a repeated key, fails before any field is read. The version must also parse as a
 * semantic version, so callers can compare it with the running one.
 */
#include "desktop/shell/updater/update_manifest.h"

#include "desktop/shell/host/strict_json.h"

namespace zelto::desktop {
namespace {

// Returns a pointer into `object` rather than a copy, or nullptr when the key is absent; the
// pointer is valid only while the parsed document lives.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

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
  // A null `notes` is treated like an absent one and leaves release.notes without a value, instead
  // of failing the type check below.
  if (const nlohmann::json* notes = member(*doc, "notes"); notes != nullptr && !notes->is_null()) {
    if (!notes->is_string()) return std::string("invalid update manifest: `notes` must be a string");
    release.notes = notes->get<std::string>();
  }
  const nlohmann::json* platforms = member(*doc, "platforms");
  if (platforms == nullptr || !platforms->is_object()) {
    return std::string("invalid update manifest: `platforms` must be an object");
  }
  const nlohmann::json* entry = member(*platforms, std::string(platform).c_str());
  if (entry == nullptr) return "the update manifest has no release for platform " + std::string(platform);
  // An entry that is not an object, such as a bare string, gives null pointers here, so it fails
  // with the same message as a missing url or signature.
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
