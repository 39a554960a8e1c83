#include "client/foundation/platform/system_root_store.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

namespace kq {
namespace {

X509_STORE* makeSystemRootStore() {
  X509_STORE* store = X509_STORE_new();
  if (store && X509_STORE_set_default_paths(store) != 1) {
    X509_STORE_free(store);
    store = nullptr;
  }
  return store;
}

}  // namespace

X509_STORE* systemRootStore() {
  static X509_STORE* const shared = makeSystemRootStore();  // lives as long as the process
  if (!shared || X509_STORE_up_ref(shared) != 1) return nullptr;
  return shared;
}

bool addSystemRoots(X509_STORE* store) {
  X509_STORE* shared = systemRootStore();
  if (!shared) return false;
  bool added = true;
  // The bundle's certificates and revocation lists, as the default file lookup loads them; what a
  // check finds later through the folder lookups goes in too, which holds just as well here.
  X509_STORE_lock(shared);
  const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(shared);
  for (int i = 0; added && i < sk_X509_OBJECT_num(objects); ++i) {
    X509_OBJECT* object = sk_X509_OBJECT_value(objects, i);
    if (X509* certificate = X509_OBJECT_get0_X509(object)) {
      added = X509_STORE_add_cert(store, certificate) == 1;
    } else if (X509_CRL* list = X509_OBJECT_get0_X509_CRL(object)) {
      added = X509_STORE_add_crl(store, list) == 1;
    }
  }
  X509_STORE_unlock(shared);
  X509_STORE_free(shared);
  // The default folder and store lookups, which read on demand. As X509_STORE_set_default_paths, a
  // default folder or store that is not there is no failure.
  X509_LOOKUP* folder = added ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
  X509_LOOKUP* uris = folder ? X509_STORE_add_lookup(store, X509_LOOKUP_store()) : nullptr;
  added = uris != nullptr;
  if (added) {
    X509_LOOKUP_add_dir(folder, nullptr, X509_FILETYPE_DEFAULT);
    X509_LOOKUP_add_store(uris, nullptr);
  }
  ERR_clear_error();
  return added;
}

}  // namespace kq
