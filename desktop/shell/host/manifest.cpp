/*
 * Builds the process's AppContext from compiled-in settings. It first checks that the version
 * parses as a semantic version, then decodes the embedded default icon PNG into tightly packed
 * RGBA. Either failure throws std::runtime_error.
 */
#include "desktop/shell/host/manifest.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <stdexcept>

#include "desktop/shell/host/default_icon.h"
#include "desktop/shell/host/desktop_settings.h"

namespace zelto::desktop {

namespace {

AppIcon decode_icon(std::span<const unsigned char> png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // close finishes decoding and can itself fail on truncated data. Because of &&, close is skipped
  // once write fails, so error holds only the first GError.
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf == nullptr) {
    std::string message = error != nullptr ? error->message : "no image";
    if (error != nullptr) g_error_free(error);
    g_object_unref(loader);
    throw std::runtime_error("the default window icon does not decode: " + message);
  }
  // The loader's pixbuf is owned by the loader, while rgba is a new pixbuf with four bytes per
  // pixel and must be unreffed separately.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  AppIcon icon;
  icon.width = gdk_pixbuf_get_width(rgba);
  icon.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  // Rows may be padded up to the rowstride, so only width*4 bytes of each row are copied; a 32x32
  // icon gives 4096 bytes.
  for (int row = 0; row < icon.height; ++row) {
    icon.rgba.insert(icon.rgba.end(), pixels + row * stride, pixels + row * stride + icon.width * 4);
  }
  g_object_unref(rgba);
  g_object_unref(loader);
  return icon;
}

}  // namespace

AppContext build_app_context() {
  AppContext context;
  context.version = settings::kVersion;
  // An unparsable version throws before any other field is filled in.
  if (!parse_semver(context.version, context.semver)) {
    throw std::runtime_error("invalid version \"" + context.version + "\": not a semantic version");
  }
  context.identifier = settings::kIdentifier;
  context.description = "泽拓 桌面应用";
  context.window.title = "Zelto 泽拓";
  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                          "icons/icon.ico"};
  context.bundle_external_bins = {"binaries/zelto-service"};
  context.updater.endpoints = {std::string(settings::kUpdateEndpointCdn),
                               std::string(settings::kUpdateEndpointMirror)};
  context.updater.pubkey = settings::kUpdaterPubkey;
  context.default_window_icon = decode_icon(default_icon_png());
  return context;
}

}  // namespace zelto::desktop
