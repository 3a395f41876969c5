// Where the service keeps its files on this machine: the folder named by the environment variable
// "ProgramData" (surrounding white space trimmed), or /var/lib when that is unset or blank.
#pragma once

#include <filesystem>

namespace zelto::common {

std::filesystem::path ProgramDataDir();

// <ProgramData>/zelto: the data folder.
std::filesystem::path ServiceDataDir();

// <ProgramData>/zelto/logs: the service log and the crash logs.
std::filesystem::path ServiceLogDir();

}  // namespace zelto::common
