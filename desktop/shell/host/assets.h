// The web interface's build output, compiled in as a table of Brotli-compressed files keyed by absolute path
// ("/index.html", "/assets/index-<hash>.js", ...). The table itself is generated at build time.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zelto::desktop {

struct EmbeddedAsset {
  std::string_view path;
  const unsigned char* data;  // Brotli stream
  std::size_t size;
  std::size_t original_size;
};

// Defined by the generated asset table linked into the program.
std::span<const EmbeddedAsset> embedded_assets();

const EmbeddedAsset* find_embedded_asset(std::string_view path);
std::optional<std::string> decompress_asset(const EmbeddedAsset& asset);
std::string_view mime_type_for(std::string_view path);

}  // namespace zelto::desktop
