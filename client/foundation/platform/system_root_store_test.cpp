/*
 * Checks that a store filled by addSystemRoots holds the same certificates as one filled by
 * X509_STORE_set_default_paths, and that a root is trusted through it and through the shared store
 * but not through an empty one. The comparison works on sets of DER encodings, so neither order
 * nor repeated entries matter. It needs a system CA bundle on the machine and fails without one.
 */
#include "client/foundation/platform/system_root_store.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <set>
#include <string>

namespace kq {
namespace {

struct StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
using Store = std::unique_ptr<X509_STORE, StoreFree>;

// The DER of each certificate the store holds now.
std::set<std::string> certificatesOf(X509_STORE* store) {
  std::set<std::string> out;
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* certificate = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    unsigned char* der = nullptr;
    // An entry that is not a certificate, such as a revocation list, comes out null and is skipped
    // with size 0. Given a null der, i2d_X509 allocates the buffer itself, so it has to be freed
    // on each pass.
    const int size = certificate ? i2d_X509(certificate, &der) : 0;
    if (size > 0) out.emplace(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size));
    OPENSSL_free(der);
  }
  return out;
}

bool trusts(X509_STORE* store, X509* certificate) {
  X509_STORE_CTX* context = X509_STORE_CTX_new();
  // No untrusted intermediates are passed, so the chain can only be completed from what the store
  // provides.
  const bool trusted = context && X509_STORE_CTX_init(context, store, certificate, nullptr) == 1 &&
                       X509_verify_cert(context) == 1;
  X509_STORE_CTX_free(context);
  return trusted;
}

TEST(SystemRootStore, AddedRootsAreTheDefaultPathsRootsAndTheyAloneMakeARootTrusted) {
  Store expected(X509_STORE_new());
  ASSERT_EQ(X509_STORE_set_default_paths(expected.get()), 1);
  // Taken before a verification runs on this store, since a check may load more certificates
  // through the folder lookup and change the set.
  const std::set<std::string> bundle = certificatesOf(expected.get());
  ASSERT_FALSE(bundle.empty()) << "no system CA bundle (ca-certificates)";

  Store added(X509_STORE_new());
  ASSERT_TRUE(addSystemRoots(added.get()));
  EXPECT_EQ(certificatesOf(added.get()), bundle);

  // A root the default paths trust (not one gone out of date), checked against each store.
  X509* root = nullptr;
  for (const std::string& der : bundle) {
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
    root = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
    // Leaving the loop here keeps root owned until the end of the test. A rejected one is freed
    // and reset, so null after the loop means that none passed.
    if (root && trusts(expected.get(), root)) break;
    X509_free(root);
    root = nullptr;
  }
  ASSERT_NE(root, nullptr);
  Store shared(systemRootStore());
  ASSERT_NE(shared, nullptr);
  Store empty(X509_STORE_new());
  EXPECT_TRUE(trusts(added.get(), root));
  EXPECT_TRUE(trusts(shared.get(), root));
  EXPECT_FALSE(trusts(empty.get(), root));
  X509_free(root);

  // One store for the process.
  Store again(systemRootStore());
  EXPECT_EQ(again.get(), shared.get());
}

}  // namespace
}  // namespace kq
