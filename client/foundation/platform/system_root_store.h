#pragma once
// The TLS library's default roots (on Linux the system CA bundle and the hashed folder beside it),
// parsed once per process: each store that trusts them would otherwise parse the whole bundle
// again (a certificate check, a TLS context).
typedef struct x509_store_st X509_STORE;

namespace kq {

// A new reference to the one store of the default roots (free it with X509_STORE_free); nullptr
// when the TLS library cannot make it. Only read from: verifications may share it.
X509_STORE* systemRootStore();

// What X509_STORE_set_default_paths gives `store`, the bundle's entries taken from the shared
// store; false when they cannot all be added.
bool addSystemRoots(X509_STORE* store);

}  // namespace kq
