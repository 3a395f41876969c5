// The process's data settings: the folders and storage mode Init fixes (paths.h) and the lock of the storage
// file (storage.h). The service owns them for its run; in a test process the test main does. Without them
// nothing is fixed: the folders read empty and storage answers that it is not initialized.
#pragma once

#include <filesystem>
#include <shared_mutex>
#include <string>

namespace zelto::common {

struct DataSettings {
  struct Folders {
    std::filesystem::path data, cache, temp, log;
    std::string mode;
    bool initialised = false;
  };

  std::shared_mutex folders_lock;
  Folders folders;
  std::shared_mutex storage_lock;  // held shared by a read, exclusively by a rewrite
};

}  // namespace zelto::common
