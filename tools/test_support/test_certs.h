#pragma once
// Certificates made at test time (never committed): a small CA that issues leaf certificates for
// loopback servers, so tests can build trust anchors and pins. EC P-256 keys, SHA-256 signatures.
//
//   kq::test::TestCa ca;
//   auto leaf = ca.issue();                       // CN/SAN localhost + IP 127.0.0.1, valid now
//   LoopbackServer server(handler, {.certificate = leaf});
//   trustStore.add(ca.certificate().certPem);    // or pin leaf.spkiSha256Base64
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace kq::test {

struct TestCertificate {
  std::string certPem;
  std::string keyPem;           // PKCS#8 PEM of the private key
  std::string certDer;          // raw DER bytes
  std::string certSha256Hex;    // lower-case hex of SHA-256 over the DER certificate
  std::string spkiSha256Base64; // base64 of SHA-256 over the DER SubjectPublicKeyInfo (pin form)
};

struct LeafOptions {
  std::string commonName = "localhost";
  std::vector<std::string> dnsNames = {"localhost"};
  std::vector<std::string> ipAddresses = {"127.0.0.1"};
  // Validity relative to now; an expired or not-yet-valid certificate is a negative/positive shift.
  std::chrono::seconds notBefore = -std::chrono::hours(1);
  std::chrono::seconds notAfter = std::chrono::hours(24 * 30);
};

class TestCa {
 public:
  explicit TestCa(const std::string& commonName = "kq test CA");
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const TestCertificate& certificate() const { return self_; }
  TestCertificate issue(const LeafOptions& options = {}) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  TestCertificate self_;
};

// A leaf that signs itself (no CA), e.g. for "untrusted certificate" cases.
TestCertificate selfSignedCertificate(const LeafOptions& options = {});

}  // namespace kq::test
