// The device identity: 48 lower-case hexadecimal characters from 24 random bytes, made once per
// installation and kept under the storage key "j6.udid". It is fixed at its first use in a process, which
// must come after the data directory is fixed (GetDir).
#pragma once

#include <string>

namespace zelto::config {

// Reads the stored identity, or makes and stores a new one, on the first call in the process. Without a
// working random source there is no identity: the process ends (FailFatally).
std::string GetJ6UDID();

}  // namespace zelto::config
