#pragma once
// The Windows "ROOT" certificate store, read through crypt32.dll bound at run time. Qt-free and
// compiled for both platforms: elsewhere crypt32 does not exist, so bindCrypt32() is false.
#include <string>
#include <vector>

namespace kq {

// Binds CertOpenSystemStoreW, CertEnumCertificatesInStore and CertCloseStore once per process.
bool bindCrypt32();
// DER bytes of at most 10000 certificates. Throws WindowsCertStoreException when the store does
// not open, std::runtime_error when crypt32 is not bound.
std::vector<std::string> readWindowsRootCertificates();

}  // namespace kq
