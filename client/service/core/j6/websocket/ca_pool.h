// The trust anchors of tunnel connections: the J6 certificate authority alone, never the system's roots.
// The process builds the pool once, on first use.
//
// J6_ANTIBLOCK_CA may name a PEM file that replaces the built-in authority. Whoever sets it decides whom
// the tunnel trusts, so the file counts only when root owns it and neither group nor others may write it.
#pragma once

#include <openssl/x509_vfy.h>

#include <string_view>

namespace zelto::j6 {

// The process-wide pool; never freed. The process stops with "invalid embedded CA certificate" when the
// built-in authority is set but holds no certificate; an empty setting gives an empty pool (test builds).
X509_STORE* GetCaPool();

// The built-in authority (build setting ZELTO_J6_CA_FILE), PEM text; empty when none is built in.
std::string_view BuiltinCaPem();

}  // namespace zelto::j6
