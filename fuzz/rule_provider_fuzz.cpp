// Rule-provider files (the downloaded lists a Clash description names, kept in the data folder): the file
// read back and its "payload" list taken out, for each behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "client/service/core/rule/providers.h"
#include "client/service/core/rule/providers_download.h"

namespace {

// Removed when the process ends, so replays leave nothing behind.
std::string& ScratchFolder() {
  static std::string folder;
  return folder;
}

// The data folder lives in a scratch folder of its own for the whole run.
std::filesystem::path ProviderFile() {
  static const std::filesystem::path file = [] {
    std::string folder = (std::filesystem::temp_directory_path() / "zelto-provider-fuzz-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    ScratchFolder() = folder;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ScratchFolder(), ignored);
    });
    setenv("ProgramData", folder.c_str(), 1);
    auto path = zelto::rule::RuleFilePath("provider.yaml");
    if (!path) std::abort();
    std::filesystem::create_directories(path->parent_path());
    return *path;
  }();
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zelto;
  if (size == 0) return 0;
  {
    std::ofstream out(ProviderFile(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data) + 1, static_cast<std::streamsize>(size - 1));
  }
  // Not "http", so nothing is downloaded; the first byte picks the behaviour (the last one is unknown).
  static const char* const kBehaviors[] = {"domain", "ipcidr", "classical", "other"};
  rule::RuleProvider provider;
  provider.Type = "file";
  provider.Behavior = kBehaviors[data[0] % 4];
  provider.Path = "./ruleset/provider.yaml";
  (void)rule::ReadProviderRules(provider);
  return 0;
}
