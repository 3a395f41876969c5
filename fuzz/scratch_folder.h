// A folder of the harness's own under the temporary folder, made at the first call and removed when the
// process ends, so replays leave nothing behind.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace zelto::fuzz {

inline const std::filesystem::path& ScratchFolder();

inline void RemoveScratchFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(ScratchFolder(), ignored);
}

inline const std::filesystem::path& ScratchFolder() {
  static const std::filesystem::path folder = [] {
    std::string name = (std::filesystem::temp_directory_path() / "zelto-fuzz-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) std::abort();
    return std::filesystem::path(name);
  }();
  // Registered once the folder's name is complete, so it runs before that name is destroyed.
  [[maybe_unused]] static const bool removed_at_exit = (std::atexit(RemoveScratchFolder), true);
  return folder;
}

// Replaces the file's content with `bytes`.
inline void WriteFile(const std::filesystem::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zelto::fuzz
