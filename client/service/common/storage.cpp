#include "client/service/common/storage.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "client/service/common/atomic_file.h"
#include "client/service/common/build_info.h"
#include "client/service/common/data_settings.h"
#include "client/service/common/json_nesting.h"
#include "client/service/common/owned.h"
#include "client/service/common/paths.h"
#include "client/service/common/settings.h"
#include "client/service/log/log.h"

namespace zelto::common {
namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0755;

void PrintNotice(const std::string& text) {
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

// A member that is absent or null is an empty object; anything else but an object is a parse failure.
bool TakeObject(nlohmann::json& document, const char* member, nlohmann::json& out) {
  auto it = document.find(member);
  if (it == document.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  out = std::move(*it);
  return true;
}

Result<StorageDocument> ParseDocument(std::string_view text) {
  if (FindJSONNestingBeyond(text)) return Error("invalid JSON document: nested too deeply");
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) return Error("invalid JSON document");
  if (parsed.is_null()) return StorageDocument{};
  if (!parsed.is_object()) return Error("storage document is not a JSON object");
  StorageDocument document;
  if (!TakeObject(parsed, "data", document.data)) return Error("member \"data\" is not an object");
  if (!TakeObject(parsed, "cache", document.cache)) return Error("member \"cache\" is not an object");
  return document;
}

// No data folder: no settings installed, or Init not called.
Error NotInitialized() {
  return Error("storage not initialized: call common.Init() first");
}

}  // namespace

StorageFile::StorageFile(std::filesystem::path path, StorageFormat format, const Aes256Key& key)
    : path_(std::move(path)), format_(format), key_(key) {}

Result<StorageFile::Loaded> StorageFile::Load() const {
  if (path_.empty()) return NotInitialized();
  auto content = ReadWholeFile(path_);
  if (!content) {
    if (content.error().Errno() == ENOENT) return Loaded{};
    return Errorf("read storage file: %w", content.error());
  }
  std::string plaintext;
  if (format_ == StorageFormat::Encrypted) {
    auto opened = OpenAes256Gcm(key_, *content);
    if (!opened) {
      PrintNotice(Sprintf("[storage] Decrypt failed, starting fresh: %v\n", opened.error()));
      return Loaded{.document = {}, .damaged = true};
    }
    plaintext = std::move(*opened);
  } else {
    plaintext = std::move(*content);
  }
  auto document = ParseDocument(plaintext);
  if (!document) {
    PrintNotice(Sprintf("[storage] JSON parse failed, starting fresh: %v\n", document.error()));
    return Loaded{.document = {}, .damaged = true};
  }
  return Loaded{.document = std::move(*document), .damaged = false};
}

Status StorageFile::Save(const StorageDocument& document) const {
  if (path_.empty()) return Error("storage not initialized");
  if (auto made = CreateFolders(path_.parent_path(), kFolderMode); !made) {
    return Errorf("create dir: %w", made.error());
  }
  const nlohmann::json whole = {{"data", document.data}, {"cache", document.cache}};
  std::string bytes;
  try {
    // Text that is not UTF-8 is kept with U+FFFD in its place rather than losing the whole write.
    constexpr auto kReplace = nlohmann::json::error_handler_t::replace;
    bytes = format_ == StorageFormat::Encrypted ? whole.dump(-1, ' ', false, kReplace)
                                                : whole.dump(2, ' ', false, kReplace);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("marshal: %w", Error(e.what()));
  }
  if (format_ == StorageFormat::Encrypted) {
    auto sealed = SealAes256Gcm(key_, bytes);
    if (!sealed) return Errorf("encrypt: %w", sealed.error());
    bytes = std::move(*sealed);
  }
  return WriteFileAtomically(path_, bytes, kFileMode);
}

Result<std::filesystem::path> StorageFile::KeepAside() const {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  std::filesystem::path aside = path_;
  aside += Sprintf(".damaged-%d", seconds.count());
  // A second link to the same bytes: the rename of the next write replaces only the original name.
  if (::link(path_.c_str(), aside.c_str()) != 0 && errno != EEXIST) {
    return PathError("link", aside.string(), errno);
  }
  return aside;
}

namespace {

StorageFile ProcessStorage() {
  const std::filesystem::path data = GetPath("data");
  std::filesystem::path path;
  if (!data.empty()) path = data / (IsDevelopmentBuild() ? "storage.json" : "storage.json.enc");
  return StorageFile(path, IsDevelopmentBuild() ? StorageFormat::PlainJson : StorageFormat::Encrypted,
                     StorageKey());
}

// Load, change, save under the exclusive lock. A damaged file is kept aside before it is replaced.
template <class Change>
Status Rewrite(Change&& change) {
  DataSettings* settings = Owned<DataSettings>::Find();
  if (settings == nullptr) return NotInitialized();
  std::unique_lock lock(settings->storage_lock);
  const StorageFile file = ProcessStorage();
  auto loaded = file.Load();
  if (!loaded) return loaded.error();
  if (loaded->damaged) {
    if (auto aside = file.KeepAside()) {
      log::Warn("[storage] Damaged storage file kept as %s before it is replaced", aside->string());
    } else {
      log::Error("[storage] Failed to keep damaged storage file: %v", aside.error());
    }
  }
  change(loaded->document);
  return file.Save(loaded->document);
}

}  // namespace

namespace detail {

Result<nlohmann::json> LoadStoredValue(std::string_view key) {
  DataSettings* settings = Owned<DataSettings>::Find();
  if (settings == nullptr) return NotInitialized();
  std::shared_lock lock(settings->storage_lock);
  auto loaded = ProcessStorage().Load();
  if (!loaded) return loaded.error();
  auto& data = loaded->document.data;
  auto it = data.find(key);
  if (it == data.end()) return Errorf("key not found: %s", key);
  return std::move(*it);
}

Status StoreValue(std::string_view key, std::optional<nlohmann::json> value) {
  return Rewrite([&](StorageDocument& document) {
    if (value) {
      document.data[std::string(key)] = std::move(*value);
    } else {
      document.data.erase(std::string(key));
    }
  });
}

}  // namespace detail

Status DataDelete(std::string_view key) {
  return detail::StoreValue(key, std::nullopt);
}

}  // namespace zelto::common
