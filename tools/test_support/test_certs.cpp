/*
 * Builds X.509 certificates and keys in memory with OpenSSL and hands them out as PEM, DER and
 * digests. The CA, the leaves it issues and self-signed leaves take the same path: a fresh key,
 * makeCertificate to fill and sign, then describe to turn the OpenSSL objects into plain strings.
 * TestCa keeps its own key and certificate to sign later leaves; a leaf's OpenSSL objects are
 * freed once described.
 */
#include "tools/test_support/test_certs.h"

#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace kq::test {

namespace {

[[noreturn]] void opensslFailed(const char* what) { throw std::runtime_error(std::string("test certificate: ") + what); }

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr makeKey() {
  KeyPtr key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  if (!key) opensslFailed("key generation failed");
  return key;
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid:always"
// are computed from them. The subject's public key must therefore be set before this is called.
void addExtension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) opensslFailed("bad extension");
  // -1 appends at the end. The certificate takes a copy, so the extension is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// issuer == nullptr: self-signed.
CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, bool isCa,
                        const LeafOptions& options) {
  CertPtr cert(X509_new(), &X509_free);
  if (!cert) opensslFailed("X509_new failed");
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  BIGNUM* serial = BN_new();
  // 120 random bits keep serials of one issuer apart without a counter, and fit in the 20 bytes a
  // serial may have.
  BN_rand(serial, 120, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  BN_free(serial);
  // Both ends are offsets in seconds from now: the defaults are -3600 and 2592000 (30 days).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), static_cast<long>(options.notBefore.count()));
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(options.notAfter.count()));
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(commonName.c_str()),
                             -1, -1, 0);
  // A self-signed certificate is its own issuer, so its subject name must be filled in before it
  // is copied as the issuer name.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE");
  addExtension(cert.get(), signer, NID_key_usage,
               isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // "keyid:always" fails if the issuer has no subject key identifier; the CA got one from the line
  // above when it was made.
  if (issuer != nullptr) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  if (!isCa) {
    std::string san;
    for (const auto& d : options.dnsNames) san += (san.empty() ? "" : ",") + ("DNS:" + d);
    for (const auto& ip : options.ipAddresses) san += (san.empty() ? "" : ",") + ("IP:" + ip);
    if (!san.empty()) addExtension(cert.get(), signer, NID_subject_alt_name, san);
    addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  // Signing comes last because the signature covers every field set above. Without an issuer key
  // the certificate's own key signs.
  if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) opensslFailed("signing failed");
  return cert;
}

// Takes ownership of `bio`. The data pointer leads into its buffer, so the text is copied out
// before the free.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Returns the 32 raw digest bytes, not text; callers encode them with hex or base64.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), n);
}

std::string hex(const std::string& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string base64(const std::string& bytes) {
  // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
  // writes: a 32-byte digest needs 4 * 11 + 1 = 45, and the resize below cuts it to 44.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// `key` must be the certificate's own key, since the pin is computed from it and not from the
// certificate.
TestCertificate describe(X509* cert, EVP_PKEY* key) {
  TestCertificate out;
  BIO* certBio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(certBio, cert);
  out.certPem = bioText(certBio);
  BIO* keyBio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(keyBio, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.keyPem = bioText(keyBio);
  // Given a null pointer, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows.
  unsigned char* der = nullptr;
  const int derLen = i2d_X509(cert, &der);
  out.certDer.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(derLen));
  OPENSSL_free(der);
  out.certSha256Hex = hex(sha256(out.certDer));
  unsigned char* spki = nullptr;
  const int spkiLen = i2d_PUBKEY(key, &spki);
  out.spkiSha256Base64 = base64(sha256(std::string(reinterpret_cast<char*>(spki), static_cast<std::size_t>(spkiLen))));
  OPENSSL_free(spki);
  return out;
}

}  // namespace

struct TestCa::Keys {
  // A deleter that is a function pointer has to be named even while the pointer is null.
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr cert{nullptr, &X509_free};
};

TestCa::TestCa(const std::string& commonName) : keys_(std::make_unique<Keys>()) {
  keys_->key = makeKey();
  LeafOptions validity;
  // One year, so the CA outlives its leaves at their default 30 days.
  validity.notAfter = std::chrono::hours(24 * 365);
  keys_->cert = makeCertificate(keys_->key.get(), commonName, nullptr, nullptr, true, validity);
  self_ = describe(keys_->cert.get(), keys_->key.get());
}

// Defined here because unique_ptr can only delete Keys where the type is complete.
TestCa::~TestCa() = default;

// Each call makes a new key, so two leaves with equal options still have different pins.
TestCertificate TestCa::issue(const LeafOptions& options) const {
  auto key = makeKey();
  auto cert = makeCertificate(key.get(), options.commonName, keys_->cert.get(), keys_->key.get(), false, options);
  return describe(cert.get(), key.get());
}

TestCertificate selfSignedCertificate(const LeafOptions& options) {
  auto key = makeKey();
  // No issuer and not a CA: the leaf signs itself and still states CA:FALSE.
  auto cert = makeCertificate(key.get(), options.commonName, nullptr, nullptr, false, options);
  return describe(cert.get(), key.get());
}

}  // namespace kq::test
