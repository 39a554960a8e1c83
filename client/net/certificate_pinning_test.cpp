/*
 * Tests host matching, the behaviour without pins, the failure count with its event, and the form
 * of fingerprints. Certificates are generated in memory with a fixed validity and pass through
 * certificateDer, so that helper is exercised too. A small recorder acts as the event sink and
 * keeps the events for the tests to read.
 */
#include "client/net/certificate_pinning.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <nlohmann/json.hpp>

namespace kq {
namespace {

// A throwaway self-signed certificate, made at test time.
std::string makeCertificate(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  ASN1_TIME_set(X509_getm_notBefore(cert), 1738281600);  // 2025-01-31T00:00:00Z
  ASN1_TIME_set(X509_getm_notAfter(cert), 1769817600);   // 2026-01-31T00:00:00Z
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  // The first -1 lets OpenSSL measure the NUL-terminated string; the second, with set 0, appends
  // the entry as a new name component.
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  // Signing comes last because the signature covers the fields set above. Using the certificate's
  // own key, with issuer equal to subject, makes it self-signed.
  X509_sign(cert, key, EVP_sha256());
  std::string der = certificateDer(cert);
  X509_free(cert);
  // The certificate held its own reference to the key, so this one is released separately.
  EVP_PKEY_free(key);
  return der;
}

// The sink captures this, so an Events object must stay in place for as long as a
// CertificatePinning may call it.
struct Events {
  std::vector<nlohmann::ordered_json> data;
  PinningEventSink sink() {
    return [this](const std::string& type, const nlohmann::ordered_json& d, bool realtime) {
      EXPECT_EQ(type, "certPinningFailed");
      EXPECT_TRUE(realtime);
      data.push_back(d);
    };
  }
};

TEST(CertificatePinning, PinnedHostTable) {
  // isPinnedHost reads the endpoint and not the pins, so a dummy pin is enough here.
  CertificatePinning pinning("https://api.pinned.test/v1", {"sha256/x"}, {});
  const std::pair<const char*, bool> cases[] = {
      {"api.pinned.test", true},     {"a.b.api.pinned.test", true}, {"api.pinned.test.evil", false},
      {"xapi.pinned.test", false},   {"pinned.test", false},        {"API.PINNED.TEST", false},
  };
  for (const auto& [host, pinned] : cases) EXPECT_EQ(pinning.isPinnedHost(host), pinned) << host;
  for (const char* endpoint : {"", "not a url", "https://"}) {
    EXPECT_TRUE(CertificatePinning(endpoint, {"sha256/x"}, {}).pinnedHosts().empty()) << endpoint;
  }
}

TEST(CertificatePinning, WithoutPinsEverythingPassesAndBadCertificatesAreRefused) {
  Events events;
  CertificatePinning pinning("https://api.pinned.test", {}, events.sink());
  const std::string der = makeCertificate("server");
  EXPECT_TRUE(pinning.checkPeer(der, "api.pinned.test"));
  EXPECT_TRUE(pinning.checkPeer("", "api.pinned.test"));
  // With no pins all three calls return before verify, which is why the count stays 0 and no event
  // appears.
  EXPECT_FALSE(pinning.acceptBadCertificate(der, "api.pinned.test"));
  EXPECT_EQ(pinning.failureCount(), 0);
  EXPECT_TRUE(events.data.empty());
}

TEST(CertificatePinning, MismatchCountsReportsAndMatchResets) {
  const std::string good = makeCertificate("good");
  const std::string bad = makeCertificate("bad");
  Events events;
  CertificatePinning pinning("https://api.pinned.test", {CertificatePinning::fingerprint(good)}, events.sink());

  EXPECT_TRUE(pinning.checkPeer(bad, "other.test"));  // not pinned: ordinary verification only
  EXPECT_FALSE(pinning.acceptBadCertificate(bad, "other.test"));
  EXPECT_FALSE(pinning.checkPeer(bad, "api.pinned.test"));
  EXPECT_FALSE(pinning.checkPeer("", "api.pinned.test"));  // counted, no event
  EXPECT_EQ(pinning.failureCount(), 2);
  ASSERT_EQ(events.data.size(), 1u);
  const auto& e = events.data[0];
  // ordered_json keeps insertion order, so this fixes the order of the event's keys as well as
  // their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : e.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"host", "actual_fingerprint", "failure_count", "cert_subject",
                                            "cert_issuer", "cert_valid_from", "cert_valid_to"}));
  // The event was built at the first failure, so it holds 1 although the count has since reached
  // 2.
  EXPECT_EQ(e["failure_count"], 1);
  EXPECT_EQ(e["actual_fingerprint"], CertificatePinning::fingerprint(bad));
  EXPECT_EQ(e["cert_subject"], "/CN=bad");
  EXPECT_EQ(e["cert_valid_from"], "2025-01-31T00:00:00.000Z");

  // A sub-domain presenting the configured certificate takes the count from 2 back to 0.
  EXPECT_TRUE(pinning.checkPeer(good, "sub.api.pinned.test"));
  EXPECT_TRUE(pinning.acceptBadCertificate(good, "api.pinned.test"));
  EXPECT_EQ(pinning.failureCount(), 0);
}

TEST(CertificatePinning, FingerprintFormAndErrors) {
  const std::string fp = CertificatePinning::fingerprint(makeCertificate("x"));
  EXPECT_EQ(fp.rfind("sha256/", 0), 0u);
  // 7 characters for "sha256/" and 44 for the Base64 of a 32-byte digest.
  EXPECT_EQ(fp.size(), 7u + 44u);
  EXPECT_EQ(CertificatePinning::fingerprint(""), "error_calculating_fingerprint");
  EXPECT_EQ(CertificatePinning::certificateDetails("junk").at("issuer"), "unknown");
}

}  // namespace
}  // namespace kq
