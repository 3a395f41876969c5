/*
 * Holds the tray menu texts for each supported locale and the process-wide current locale tag. The
 * compiled-in JSON texts are parsed once, on first use, into a table keyed by tag. The current tag
 * is guarded by a shared_mutex: reads take it shared, writes take it exclusively. An unset tag
 * reads as kDefaultLocale.
 */
#include "desktop/shell/host/i18n.h"

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "desktop/shell/host/strict_json.h"

namespace zelto::desktop::i18n {
namespace {

// The order matters to normalize_locale: its prefix loop stops before the last entry, "ja", and
// the first match wins, so "en" becomes "en-US" and "zh" becomes "zh-CN".
constexpr std::array<std::string_view, 7> kSupported = {"zh-CN", "zh-TW", "zh-HK", "en-US",
                                                        "en-GB", "en-AU", "ja"};

constexpr std::string_view kZhHans = R"({
  "tray": {
    "show_window": "显示窗口",
    "hide_window": "隐藏窗口",
    "quit": "退出"
  }
}
)";
constexpr std::string_view kZhHant = R"({
  "tray": {
    "show_window": "顯示視窗",
    "hide_window": "隱藏視窗",
    "quit": "退出"
  }
}
)";
constexpr std::string_view kEn = R"({
  "tray": {
    "show_window": "Show Window",
    "hide_window": "Hide Window",
    "quit": "Quit"
  }
}
)";
constexpr std::string_view kJa = R"({
  "tray": {
    "show_window": "ウィンドウを表示",
    "hide_window": "ウィンドウを隠す",
    "quit": "終了"
  }
}
)";

// zh-TW and zh-HK share the traditional text; the en tags, and any tag not named here, get kEn.
std::string_view compiled_in_text(std::string_view tag) {
  if (tag == "zh-CN") return kZhHans;
  if (tag == "zh-TW" || tag == "zh-HK") return kZhHant;
  if (tag == "ja") return kJa;
  return kEn;
}

// Returns false, leaving `out` unchanged, when the key is absent or not a string.
bool read_text(const nlohmann::json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A tag is added only when its text parses; a missing tag is handled by the fallback in
// get_locale_resource.
std::map<std::string, LocaleResource> build_locale_table() {
  std::map<std::string, LocaleResource> table;
  for (std::string_view tag : kSupported) {
    LocaleResource resource;
    if (parse_locale_resource(compiled_in_text(tag), resource)) table.emplace(std::string(tag), resource);
  }
  return table;
}

std::shared_mutex current_mutex;
std::optional<std::string> current_locale;

}  // namespace

// Fills a local value and assigns `out` only after all three keys are read, so `out` keeps its old
// content on failure. Keys other than these are ignored.
bool parse_locale_resource(std::string_view json_text, LocaleResource& out) {
  std::string error;
  auto doc = parse_strict_json(json_text, error);
  if (!doc || !doc->is_object()) return false;
  auto tray = doc->find("tray");
  if (tray == doc->end() || !tray->is_object()) return false;
  LocaleResource parsed;
  if (!read_text(*tray, "show_window", parsed.tray.show_window) ||
      !read_text(*tray, "hide_window", parsed.tray.hide_window) ||
      !read_text(*tray, "quit", parsed.tray.quit)) {
    return false;
  }
  out = std::move(parsed);
  return true;
}

std::string normalize_locale(std::string_view tag) {
  for (std::string_view supported : kSupported) {
    if (tag == supported) return std::string(supported);
  }
  // The prefix runs up to the first '-', or is the whole tag when there is none. For example,
  // "zh-Hant-TW" gives "zh" and "-US" gives an empty prefix, which every entry starts with, so the
  // loop below returns "zh-CN".
  std::string_view prefix = tag.substr(0, tag.find('-'));
  // A prefix longer than 5 characters, such as "english", goes straight to the default.
  if (prefix.size() > 5) return std::string(kDefaultLocale);
  // The comparison is case-sensitive: "e" becomes "en-US", "z" becomes "zh-CN", and "EN" matches
  // nothing.
  for (std::size_t i = 0; i + 1 < kSupported.size(); ++i) {
    if (kSupported[i].starts_with(prefix)) return std::string(kSupported[i]);
  }
  // Lets "j" and "ja" (for example from "ja-JP") become "ja". Any other prefix, such as "de",
  // falls to the default.
  if (prefix.size() <= 2 && std::string_view("ja").starts_with(prefix)) return "ja";
  return std::string(kDefaultLocale);
}

std::string get_current_locale() {
  std::shared_lock lock(current_mutex);
  // The shared lock lets readers run together; the tag is returned as a copy, so it stays valid
  // after the lock is released.
  return current_locale.value_or(std::string(kDefaultLocale));
}

void set_current_locale(std::string_view tag) {
  // The tag is normalised before the lock is taken, so the exclusive section only stores the
  // result.
  std::string normalized = normalize_locale(tag);
  std::unique_lock lock(current_mutex);
  current_locale = std::move(normalized);
}

const LocaleResource& get_locale_resource() {
  // A function-local static, so the table is built once, safely, on the first call from any
  // thread.
  static const std::map<std::string, LocaleResource> table = build_locale_table();
  if (auto it = table.find(get_current_locale()); it != table.end()) return it->second;
  if (auto it = table.find(std::string(kDefaultLocale)); it != table.end()) return it->second;
  std::abort();  // "Default locale resource must exist": the built-in zh-CN text always parses.
}

}  // namespace zelto::desktop::i18n
