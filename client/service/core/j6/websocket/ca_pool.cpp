/*
 * Builds the trust anchor store for tunnel TLS once, under a mutex, and shares it with one lazily
 * created TLS client context. The store holds the certificates of the file named by the
 * environment variable when that file passes ownership and permission checks and holds at least
 * one PEM certificate. Otherwise it holds the built-in PEM. An empty built-in gives an empty store
 * and a logged error. A built-in PEM that yields no certificate stops the process.
 */
#include "client/service/core/j6/websocket/ca_pool.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "client/service/common/error.h"
#include "client/service/common/owned.h"
#include "client/service/core/config/fatal.h"
#include "client/service/log/log.h"

namespace zelto::j6 {
namespace {

constexpr const char* kCaFileVariable = "J6_ANTIBLOCK_CA";

// Adds every certificate of the PEM text; returns how many.
int AddPemCertificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int added = 0;
  // Reading stops at the end of the text or at the first block that does not parse. The store
  // takes its own reference, so each certificate is freed here whether or not it was added.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  BIO_free(bio);
  return added;
}

// The file's text when it may act as trust anchor; the reason otherwise.
common::Result<std::string> ReadTrustedFile(const std::string& path) {
  struct stat info {};
  // stat follows symbolic links, so a link is judged by its target.
  if (stat(path.c_str(), &info) != 0) return common::Error(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return common::Error("not a regular file");
  if (info.st_uid != 0) return common::Error("not owned by root");
  // Example: mode 0644 owned by root passes, while 0664 fails on the group write bit.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return common::Error("writable by group or others");
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error("cannot be read");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// True when the file named by J6_ANTIBLOCK_CA filled the pool.
bool AddOverride(X509_STORE* store) {
  const char* path = std::getenv(kCaFileVariable);
  // Unset or empty means no override, and the built-in authority is used.
  if (path == nullptr || *path == '\0') return false;
  const auto text = ReadTrustedFile(path);
  if (!text) {
    log::Warn("[j6] %s file %s ignored: %v", kCaFileVariable, path, text.error());
    return false;
  }
  // A file that reads but holds no PEM certificate is ignored the same way, falling back to the
  // built-in.
  if (AddPemCertificates(store, *text) == 0) {
    log::Warn("[j6] %s file %s ignored: no certificate in it", kCaFileVariable, path);
    return false;
  }
  log::Info("[j6] Tunnel CA from %s file %s", kCaFileVariable, path);
  return true;
}

X509_STORE* BuildPool() {
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) config::FailFatally(common::Error("invalid embedded CA certificate"));
  // The override replaces the built-in authority; the two are never combined.
  if (AddOverride(store)) return store;
  if (BuiltinCaPem().empty()) {
    log::Error("[j6] No tunnel CA built in and none named by %s: tunnel servers cannot be verified",
               kCaFileVariable);
    // With no anchors in the store, no server chain can be verified.
    return store;
  }
  if (AddPemCertificates(store, BuiltinCaPem()) == 0) {
    config::FailFatally(common::Error("invalid embedded CA certificate"));
  }
  return store;
}

}  // namespace

TunnelTrust::~TunnelTrust() {
  context_.reset();  // holds its own reference to the pool
  if (pool_ != nullptr) X509_STORE_free(pool_);
}

X509_STORE* TunnelTrust::Pool() {
  std::lock_guard lock(mu_);
  return PoolLocked();
}

X509_STORE* TunnelTrust::PoolLocked() {
  // Built once; later calls return the same pointer, even when the store is empty.
  if (pool_ == nullptr) pool_ = BuildPool();
  return pool_;
}

boost::asio::ssl::context& TunnelTrust::TLSContext() {
  namespace ssl = boost::asio::ssl;
  std::lock_guard lock(mu_);
  if (!context_) {
    context_.emplace(ssl::context::tls_client);
    // The context verifies against this store only, not against any default locations.
    SSL_CTX_set1_cert_store(context_->native_handle(), PoolLocked());
    context_->set_verify_mode(ssl::verify_peer);
  }
  return *context_;
}

X509_STORE* GetCaPool() {
  return common::Owned<TunnelTrust>::Get().Pool();
}

}  // namespace zelto::j6
