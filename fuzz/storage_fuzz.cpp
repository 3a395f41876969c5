// The storage file as found on disk: plain JSON (development builds) or sealed (release builds), and the
// stored records read back from it (configuration, self-hosted tunnels).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/service/common/storage.h"
#include "client/service/core/config/config.h"
#include "client/service/core/config/simple_tunnel.h"
#include "fuzz/scratch_folder.h"

namespace {

const std::filesystem::path& ScratchFile() {
  static const std::filesystem::path file = zelto::fuzz::ScratchFolder() / "storage.json";
  return file;
}

void Write(std::string_view bytes) {
  zelto::fuzz::WriteFile(ScratchFile(), bytes);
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
