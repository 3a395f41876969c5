// The trust anchors of tunnel connections: the J6 certificate authority alone, never the system's roots.
// The service owns them (`TunnelTrust`); the pool and the TLS context are built on first use and shared by
// every path from then on.
//
// J6_ANTIBLOCK_CA may name a PEM file that replaces the built-in authority. Whoever sets it decides whom
// the tunnel trusts, so the file counts only when root owns it and neither group nor others may write it.
#pragma once

#include <openssl/x509_vfy.h>

#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <optional>
#include <string_view>

namespace zelto::j6 {

class TunnelTrust {
 public:
  TunnelTrust() = default;
  ~TunnelTrust();
  TunnelTrust(const TunnelTrust&) = delete;
  TunnelTrust& operator=(const TunnelTrust&) = delete;

  // The pool, built on the first call. The process stops with "invalid embedded CA certificate" when the
  // built-in authority is set but holds no certificate; an empty setting gives an empty pool (test builds).
  X509_STORE* Pool();
  // The TLS client context of tunnel connections: it trusts the pool alone and verifies the peer; each
  // connection names its server before the handshake.
  boost::asio::ssl::context& TLSContext();

 private:
  X509_STORE* PoolLocked();  // with mu_ held

  std::mutex mu_;
  X509_STORE* pool_ = nullptr;
  std::optional<boost::asio::ssl::context> context_;
};

// The installed trust's pool.
X509_STORE* GetCaPool();

// The built-in authority (build setting ZELTO_J6_CA_FILE), PEM text; empty when none is built in.
std::string_view BuiltinCaPem();

}  // namespace zelto::j6
