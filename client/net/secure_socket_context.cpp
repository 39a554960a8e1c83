


/*
 * Builds one TLS client context on first use and hands out that same pointer afterwards. Its
 * certificate store is filled in order: system roots, then extra PEM roots, then the Windows roots
 * where crypt32 can be bound. A failed Windows read is logged and leaves the earlier roots in use.
 */
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/system_root_store.h"
#include "client/net/deployment_settings.h"
#include "client/net/secure_socket_context.h"
#include "client/net/windows_root_store.h"
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdexcept>

namespace kq {

SecureSocketContextProvider::SecureSocketContextProvider(std::string extraRootsPem)
    : extraRootsPem_(std::move(extraRootsPem)) {}

// Freeing null does nothing, so a provider whose context was never requested is fine here. Callers
// of context() borrow the pointer and must not outlive the provider.
SecureSocketContextProvider::~SecureSocketContextProvider() { SSL_CTX_free(context_); }

SecureSocketContextProvider& SecureSocketContextProvider::instance() {
  static SecureSocketContextProvider provider(DeploymentSettings::current().extraRootsPem);
  return provider;
}

SSL_CTX* SecureSocketContextProvider::context() {
  if (!context_) context_ = build();
  return context_;
}

SSL_CTX* SecureSocketContextProvider::build() {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) throw std::runtime_error("TLS context cannot be created");
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // A write may finish in part, and its retry may pass the same bytes from a different address.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A store of its own: the extra and the Windows roots go into it.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  addSystemRoots(store);

  if (!extraRootsPem_.empty()) {
    BIO* bio = BIO_new_mem_buf(extraRootsPem_.data(), static_cast<int>(extraRootsPem_.size()));
    // Ends at the first null, which means no further certificate could be read.
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);
      // The store holds its own reference, so ours is released.
      X509_free(cert);
    }
    BIO_free(bio);
  }

  if (!bindCrypt32()) return ctx;
  std::vector<std::string> certificates;
  try {
    certificates = readWindowsRootCertificates();
  } catch (const std::exception& e) {
    appLog(std::string("[SecureSocketContextProvider] System cert load failed: ") + e.what() +
           " — falling back to Quib bundled roots only");
    return ctx;
  }
  for (const auto& der : certificates) {
    // d2i_X509 advances the pointer it gets, hence a copy per certificate.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert && X509_STORE_add_cert(store, cert) == 1) {
      ++loaded_;
    } else {
      // Counts both undecodable DER and certificates the store refused; cert may therefore be null
      // below, which X509_free accepts.
      ++rejected_;
    }
    X509_free(cert);
  }
  appLog("[SecureSocketContextProvider] Loaded " + std::to_string(loaded_) + " system certs (" +
         std::to_string(rejected_) + " rejected) into SecurityContext alongside Quib bundled roots");
  return ctx;
}

}  // namespace kq
