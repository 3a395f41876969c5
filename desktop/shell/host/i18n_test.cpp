/*
 * Tests tag normalisation, switching the process-wide locale and its tray texts, and the resource
 * reader's refusal of missing or repeated keys.
 */
#include "desktop/shell/host/i18n.h"

#include <gtest/gtest.h>

namespace zelto::desktop::i18n {
namespace {

TEST(I18nTest, NormalisationTable) {
  // The pairs show that matching is case-sensitive ("EN-us") and that "_" is not a separator
  // ("en_US"); both fall to "zh-CN".
  const std::pair<const char*, const char*> cases[] = {
      {"en-US", "en-US"}, {"zh-HK", "zh-HK"},      {"ja", "ja"},
      {"zh-TW", "zh-TW"}, {"en-GB", "en-GB"},      {"en", "en-US"},
      {"en-CA", "en-US"}, {"e", "en-US"},          {"zh", "zh-CN"},
      {"zh-SG", "zh-CN"}, {"zh-Hant-TW", "zh-CN"}, {"ja-JP", "ja"},
      {"j", "ja"},        {"EN-us", "zh-CN"},      {"en_US", "zh-CN"},
      {"fr-FR", "zh-CN"}, {"de", "zh-CN"},         {"", "zh-CN"},
      {"-US", "zh-CN"},   {"english-US", "zh-CN"}, {"z", "zh-CN"},
  };
  for (const auto& [tag, expected] : cases) EXPECT_EQ(normalize_locale(tag), expected) << "tag " << tag;
}

// The first two checks read the process-wide state before anything sets it, so they hold only when
// nothing in the process has set the locale earlier; the tag is never reset afterwards.
TEST(I18nTest, CurrentLocaleStartsAtDefaultAndStoresNormalisedTag) {
  EXPECT_EQ(get_current_locale(), "zh-CN");
  EXPECT_EQ(get_locale_resource().tray.show_window, "显示窗口");
  set_current_locale("en-GB");
  EXPECT_EQ(get_current_locale(), "en-GB");
  EXPECT_EQ(get_locale_resource().tray.quit, "Quit");
  set_current_locale("ja-JP");
  EXPECT_EQ(get_current_locale(), "ja");
  EXPECT_EQ(get_locale_resource().tray.hide_window, "ウィンドウを隠す");
  set_current_locale("zh-HK");
  EXPECT_EQ(get_locale_resource().tray.show_window, "顯示視窗");
}

// An unknown top-level key is accepted, but a repeated key is refused at any depth, even a second
// "tray" holding an empty object.
TEST(I18nTest, ResourceReaderRefusesMissingAndRepeatedKeys) {
  LocaleResource out;
  EXPECT_TRUE(
      parse_locale_resource(R"({"tray":{"show_window":"a","hide_window":"b","quit":"c"},"x":1})", out));
  EXPECT_EQ(out.tray.hide_window, "b");
  EXPECT_FALSE(parse_locale_resource(R"({"tray":{"show_window":"a","hide_window":"b"}})", out));
  EXPECT_FALSE(
      parse_locale_resource(R"({"tray":{"show_window":"a","hide_window":"b","quit":"c","quit":"d"}})", out));
  EXPECT_FALSE(
      parse_locale_resource(R"({"tray":{"show_window":"a","hide_window":"b","quit":"c"},"tray":{}})", out));
}

}  // namespace
}  // namespace zelto::desktop::i18n
