/*
 * Looks up compiled-in web assets by path, inflates their Brotli data into a buffer of the
 * recorded original size, and picks a content type from the file extension.
 */
#include "desktop/shell/host/assets.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

namespace zelto::desktop {

// A linear, exact and case-sensitive match. The result points into the generated table and is
// nullptr when no entry matches.
const EmbeddedAsset* find_embedded_asset(std::string_view path) {
  for (const auto& asset : embedded_assets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::optional<std::string> decompress_asset(const EmbeddedAsset& asset) {
  // The buffer is sized to the recorded length up front. If decoding fails, the data needs more
  // room, or it yields a different length, the result is nullopt.
  std::string out(asset.original_size, '\0');
  std::size_t out_size = out.size();
  if (BrotliDecoderDecompress(asset.size, asset.data, &out_size, reinterpret_cast<uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      out_size != asset.original_size) {
    return std::nullopt;
  }
  return out;
}

std::string_view mime_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kTypes{{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  // The first suffix in table order wins. The match is case-sensitive, so "/A.PNG" falls through
  // to application/octet-stream.
  for (const auto& [extension, type] : kTypes) {
    if (path.ends_with(extension)) return type;
  }
  return "application/octet-stream";
}

}  // namespace zelto::desktop
