// Rule-provider files (the downloaded lists a Clash description names, kept in the data folder): the file
// read back and its "payload" list taken out, for each behaviour.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "client/service/common/data_settings.h"
#include "client/service/common/owned.h"
#include "client/service/core/rule/providers.h"
#include "client/service/core/rule/providers_download.h"
#include "fuzz/scratch_folder.h"

namespace {

// The data folder is the scratch folder, for the whole run, whose settings the harness owns as the service
// owns its own.
const std::filesystem::path& ProviderFile() {
  static zelto::common::DataSettings settings;
  static const zelto::common::Installation<zelto::common::DataSettings> installed(settings);
  static const std::filesystem::path file = [] {
    setenv("ProgramData", zelto::fuzz::ScratchFolder().c_str(), 1);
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
  fuzz::WriteFile(ProviderFile(), {reinterpret_cast<const char*>(data) + 1, size - 1});
  // Not "http", so nothing is downloaded; the first byte picks the behaviour (the last one is unknown).
  static const char* const kBehaviors[] = {"domain", "ipcidr", "classical", "other"};
  rule::RuleProvider provider;
  provider.Type = "file";
  provider.Behavior = kBehaviors[data[0] % 4];
  provider.Path = "./ruleset/provider.yaml";
  static rule::RuleDownloads downloads;
  (void)rule::ReadProviderRules(provider, downloads);
  return 0;
}
