// The updater's public key (base64 of a minisign public-key file) that every update package must verify
// against.
#pragma once

#include <string>

namespace zelto::installer {

// Defined twice: the product's key is built in (updater_key.cpp); the test build takes the key from the
// environment (updater_key_test.cpp).
std::string UpdaterPublicKey();

}  // namespace zelto::installer
