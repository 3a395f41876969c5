/*
 * Checks the manifest values built for the process: the version, window bounds, updater endpoints
 * and key, and the default icon. It also checks that the embedded page is found, decompresses to
 * its recorded size, and is given the expected MIME types.
 */
#include "desktop/shell/host/manifest.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/shell/host/assets.h"

namespace zelto::desktop {
namespace {

TEST(ManifestTest, ContextValues) {
  AppContext context = build_app_context();
  EXPECT_EQ(context.version, "0.3.18");
  EXPECT_EQ(context.semver.patch, 18u);
  EXPECT_EQ(context.package_name, "zelto-desktop");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.width, 430);
  EXPECT_EQ(context.window.height, 956);
  EXPECT_EQ(context.window.min_width, 320);
  EXPECT_EQ(context.window.min_height, 568);
  EXPECT_EQ(context.window.max_width, 480);
  EXPECT_FALSE(context.window.visible);
  ASSERT_EQ(context.updater.endpoints.size(), 2u);
  EXPECT_TRUE(context.updater.endpoints[0].ends_with("/zelto/desktop/cloudfront.latest.json"));
  EXPECT_TRUE(context.updater.endpoints[1].ends_with("/zelto/desktop/d0.latest.json"));
  EXPECT_EQ(context.updater.windows_install_mode, "passive");
  ASSERT_EQ(context.updater.pubkey.size(), 152u);
  gsize length = 0;
  // The pubkey is base64 text; once decoded it must be a key file whose first line is an untrusted
  // comment.
  guchar* key_file = g_base64_decode(context.updater.pubkey.c_str(), &length);
  std::string text(reinterpret_cast<char*>(key_file), length);
  g_free(key_file);
  EXPECT_TRUE(text.starts_with("untrusted comment: ")) << text;
  // The default window icon: 32 x 32 RGBA, not blank.
  const AppIcon& icon = context.default_window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // 32 x 32 pixels x 4 bytes is 4096 bytes, and if every one were zero the image would be fully
  // transparent.
  EXPECT_NE(std::count(icon.rgba.begin(), icon.rgba.end(), 0), 4096);
}

TEST(ManifestTest, EmbeddedPageDecompresses) {
  const EmbeddedAsset* page = find_embedded_asset("/index.html");
  ASSERT_NE(page, nullptr);
  auto text = decompress_asset(*page);
  ASSERT_TRUE(text);
  // The decompressed length must match the size recorded for the asset.
  EXPECT_EQ(text->size(), page->original_size);
  EXPECT_NE(text->find("<html"), std::string::npos);
  EXPECT_EQ(mime_type_for("/assets/index-1a2b.js"), "text/javascript");
  EXPECT_EQ(mime_type_for("/index.html"), "text/html");
  // An unknown path yields nullptr here; any fallback to the page happens only in the scheme
  // handler.
  EXPECT_EQ(find_embedded_asset("/missing.js"), nullptr);
}

}  // namespace
}  // namespace zelto::desktop
