// The encrypted key-value storage file: one JSON document, {"data": {key: value}, "cache": {...}}, kept in
// the data folder. Every access reads the whole file; every change rewrites it. No copy lives in memory.
//
// Release builds: "storage.json.enc" = nonce | AES-256-GCM(compact JSON) | tag (see aead.h).
// Development builds: "storage.json", plain JSON indented by two spaces.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "client/service/common/aead.h"
#include "client/service/common/error.h"
#include "client/service/common/format.h"

namespace zelto::common {

struct StorageDocument {
  nlohmann::json data = nlohmann::json::object();   // key -> the value its writer stored
  nlohmann::json cache = nlohmann::json::object();  // carried over unchanged on every rewrite
};

enum class StorageFormat { Encrypted, PlainJson };

// One storage file on disk, without locking (the process-wide accessors below lock).
class StorageFile {
 public:
  StorageFile(std::filesystem::path path, StorageFormat format, const Aes256Key& key);

  struct Loaded {
    StorageDocument document;
    bool damaged = false;  // the file exists but could not be decrypted or parsed: read as empty
  };
  // A missing file is an empty document. A damaged one is reported on standard output and read as empty.
  Result<Loaded> Load() const;
  Status Save(const StorageDocument& document) const;
  // Keeps the file as it is now beside itself as "<name>.damaged-<unix seconds>"; answers that path.
  Result<std::filesystem::path> KeepAside() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  StorageFormat format_;
  Aes256Key key_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

Result<nlohmann::json> LoadStoredValue(std::string_view key);
Status StoreValue(std::string_view key, std::optional<nlohmann::json> value);  // nullopt removes the key
}  // namespace detail

// Reads the value stored under `key`: "key not found: %s" when absent, "unmarshal value: %w" when it does
// not decode as T. A stored null gives T's empty value (an empty optional for optional records).
template <class T>
Result<T> DataGet(std::string_view key) {
  auto stored = detail::LoadStoredValue(key);
  if (!stored) return stored.error();
  if (stored->is_null()) return T{};
  try {
    if constexpr (detail::IsOptional<T>::value) {
      return T(stored->template get<typename T::value_type>());
    } else {
      return stored->template get<T>();
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("unmarshal value: %w", Error(e.what()));
  }
}

// Stores `value` under `key`, replacing any earlier value; concurrent writers never lose each other's keys.
template <class T>
Status DataSet(std::string_view key, const T& value) {
  nlohmann::json encoded;
  try {
    encoded = value;
  } catch (const nlohmann::json::exception& e) {
    return Errorf("marshal value: %w", Error(e.what()));
  }
  return detail::StoreValue(key, std::move(encoded));
}

// Removes `key`; an absent key is no error (the file is still rewritten).
Status DataDelete(std::string_view key);

}  // namespace zelto::common
