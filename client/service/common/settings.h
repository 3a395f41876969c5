// Provider secrets and endpoints that are settings of the build (see cmake/Settings.cmake).
// None of them is ever logged.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace zelto::common {

// The AES-256 key of the encrypted storage file.
const std::array<std::uint8_t, 32>& StorageKey();

// The cloud API's base URL while no entry record is current.
std::string_view DefaultApiEntry();

// The passphrase of the published entry records.
std::string_view EntryRecordPassphrase();

// The base URLs of the registries that publish the entry records, comma-separated, in the order tried.
std::string_view EntryMirrorBases();

}  // namespace zelto::common
