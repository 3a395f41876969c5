// The shell's own texts (the tray menu) per supported locale, and the process-wide current locale tag that
// the web interface pushes. Any tag is normalised to one of the seven supported tags before it is stored.
#pragma once

#include <string>
#include <string_view>

namespace zelto::desktop::i18n {

struct TrayTexts {
  std::string show_window;
  std::string hide_window;
  std::string quit;
};

struct LocaleResource {
  TrayTexts tray;
};

inline constexpr std::string_view kDefaultLocale = "zh-CN";

// Turns any language tag into one of "zh-CN", "zh-TW", "zh-HK", "en-US", "en-GB", "en-AU", "ja".
std::string normalize_locale(std::string_view tag);

std::string get_current_locale();
void set_current_locale(std::string_view tag);

// The texts of the current locale ("zh-CN" texts when the table lacks it). Valid for the life of the process.
const LocaleResource& get_locale_resource();

// Reads one compiled-in text; false when it does not hold the required keys or repeats one.
bool parse_locale_resource(std::string_view json_text, LocaleResource& out);

}  // namespace zelto::desktop::i18n
