// Whole-file reads and crash-safe whole-file writes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "client/service/common/error.h"

namespace zelto::common {

// The whole file; a missing file fails with an error whose errno is ENOENT.
Result<std::string> ReadWholeFile(const std::filesystem::path& path);

// Replaces `path` with `bytes`: writes a temporary file of its own beside it (mode set on the descriptor,
// never following a link), flushes it to disk, renames it over `path` and flushes the folder. Readers see
// the old or the new content, never a mix; a failure leaves the old file and no temporary file behind.
// Errors: "write temp file: %w", "rename: %w".
Status WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates `folder` with its missing parents; new folders get `mode`.
Status CreateFolders(const std::filesystem::path& folder, mode_t mode);

}  // namespace zelto::common
