#pragma once
// Ties TLS connections to known server certificates. A host is pinned when it is the host of the
// built-in default API endpoint or a sub-domain of it; a pinned host must present a certificate
// whose "sha256/" fingerprint is configured. With no fingerprints configured every check passes.
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

typedef struct x509_st X509;

namespace kq {

// Receives the `certPinningFailed` telemetry event (type, data, realtime); never awaited.
using PinningEventSink = std::function<void(const std::string& type, const nlohmann::ordered_json& data, bool realtime)>;

class CertificatePinning {
 public:
  CertificatePinning(std::string defaultApiEndpoint, std::set<std::string> configuredPins, PinningEventSink sink);
  // The build's endpoint and (empty) pin set; events go where the telemetry wiring sends them.
  static CertificatePinning& instance();
  // Installed once by the wiring, before any handshake.
  void setEventSink(PinningEventSink sink) { sink_ = std::move(sink); }

  bool pinsConfigured() const { return !pins_.empty(); }
  std::vector<std::string> pinnedHosts() const;
  bool isPinnedHost(const std::string& host) const;
  static std::string fingerprint(const std::string& der);
  bool verify(const std::string& der, const std::string& host);
  // Runs after a completed handshake; `der` is empty when the peer sent no certificate.
  bool checkPeer(const std::string& der, const std::string& host);
  // Asked by the handshake when ordinary verification failed.
  bool acceptBadCertificate(const std::string& der, const std::string& host);
  void reportFailure(const std::string& host, const std::string& fingerprint, const std::string& der);
  static std::map<std::string, std::string> certificateDetails(const std::string& der);
  int failureCount() const { return failureCount_; }

 private:
  std::string endpoint_;
  std::set<std::string> pins_;
  PinningEventSink sink_;
  int failureCount_ = 0;
};

// DER bytes of a certificate (empty on failure).
std::string certificateDer(X509* certificate);

}  // namespace kq
