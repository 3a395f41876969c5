// The storage file as found on disk: plain JSON (development builds) or sealed (release builds), and the
// stored records read back from it (configuration, self-hosted tunnels).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "client/service/common/storage.h"
#include "client/service/core/config/config.h"
#include "client/service/core/config/simple_tunnel.h"

namespace {

// Removed when the process ends, so replays leave nothing behind.
std::string& ScratchFolder() {
  static std::string folder;
  return folder;
}

const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path file = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "zelto-storage-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    ScratchFolder() = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    return std::filesystem::path(folder) / "storage.json";
  }();
  return file;
}

void Write(std::string_view bytes) {
  std::ofstream out(ScratchFile(), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

template <class T>
void ReadRecord(const nlohmann::json& data, const char* key) {
  const auto found = data.find(key);
  if (found == data.end()) return;
  try {
    (void)found->get<T>();
  } catch (const nlohmann::json::exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto;
  if (size == 0) return 0;
  const common::Aes256Key key{};
  const std::string_view content(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte chooses: the text as a plain file, as a sealed file, or sealed here first so that
  // the parser behind a good seal is reached too.
  auto format = common::StorageFormat::PlainJson;
  switch (data[0] % 3) {
    case 0:
      Write(content);
      break;
    case 1:
      format = common::StorageFormat::Encrypted;
      Write(content);
      break;
    default: {
      format = common::StorageFormat::Encrypted;
      auto sealed = common::SealAes256Gcm(key, content);
      if (!sealed) return 0;
      Write(*sealed);
    }
  }
  const common::StorageFile file(ScratchFile(), format, key);
  auto loaded = file.Load();
  if (!loaded || loaded->damaged) return 0;
  const auto& stored = loaded->document.data;
  ReadRecord<config::Config>(stored, "tunnel-config");
  ReadRecord<std::vector<config::SimpleTunnel>>(stored, "self_hosted_tunnels");
  (void)file.Save(loaded->document);
  return 0;
}
