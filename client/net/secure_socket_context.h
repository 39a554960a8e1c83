#pragma once
// The process-wide TLS verification context of our own connections: the TLS library's roots (the
// system CA bundle on Linux), the Windows "ROOT" store where crypt32 exists, and, in test builds
// only, extra roots handed in by the test (never read from the environment).
#include <memory>
#include <string>

typedef struct ssl_ctx_st SSL_CTX;

namespace kq {

class SecureSocketContextProvider {
 public:
  // `extraRootsPem`: further accepted roots (PEM), empty in release builds.
  explicit SecureSocketContextProvider(std::string extraRootsPem = {});
  ~SecureSocketContextProvider();
  static SecureSocketContextProvider& instance();

  // Built on first use, then the same context.
  SSL_CTX* context();
  const std::string& extraRootsPem() const { return extraRootsPem_; }
  int loaded() const { return loaded_; }
  int rejected() const { return rejected_; }

 private:
  SSL_CTX* build();
  std::string extraRootsPem_;
  SSL_CTX* context_ = nullptr;
  int loaded_ = 0;
  int rejected_ = 0;
};

}  // namespace kq
