/*
 * Decides whether a peer's certificate is acceptable for a host by looking up the SHA-256 digest
 * of its DER bytes in a configured set. The check after a handshake and the question asked when
 * ordinary verification failed both filter on pins and host first, then meet in verify. A mismatch
 * there raises the failure count and sends an event with the certificate's details; a match sets
 * the count back to zero.
 */
#include "client/net/certificate_pinning.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <QtCore/QUrl>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "client/foundation/log/app_log.h"
#include "client/net/net_settings.h"

namespace kq {
namespace {

constexpr const char* kTag = "CertificatePinning: ";

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDer(const std::string& der) {
  // d2i_X509 moves the pointer it is given past the bytes it parsed, hence the local p.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) throw std::runtime_error("certificate does not parse");
  return cert;
}

std::string nameText(X509_NAME* name) {
  // With a null buffer X509_NAME_oneline allocates the text, which must go back through
  // OPENSSL_free once copied.
  char* text = X509_NAME_oneline(name, nullptr, 0);
  if (!text) throw std::runtime_error("name not readable");
  std::string out(text);
  OPENSSL_free(text);
  return out;
}

std::string isoTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) throw std::runtime_error("validity not readable");
  char text[64];
  // struct tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 print as
  // 2025-01. It holds whole seconds, so the milliseconds are a fixed 000.
  std::snprintf(text, sizeof text,  "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

std::string certificateDer(X509* certificate) {
  // A null out makes i2d_X509 allocate the buffer. A null certificate ends in the same empty
  // result as a failed encoding.
  unsigned char* out = nullptr;
  const int n = certificate ? i2d_X509(certificate, &out) : -1;
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return der;
}

CertificatePinning::CertificatePinning(std::string defaultApiEndpoint, std::set<std::string> configuredPins,
                                       PinningEventSink sink)
    : endpoint_(std::move(defaultApiEndpoint)), pins_(std::move(configuredPins)), sink_(std::move(sink)) {}

CertificatePinning& CertificatePinning::instance() {
  static CertificatePinning pinning(std::string(net_settings::kDefaultApiEndpoint), {}, {});
  return pinning;
}

std::vector<std::string> CertificatePinning::pinnedHosts() const {
  if (endpoint_.empty()) return {};
  const QUrl url(QString::fromStdString(endpoint_), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return {};
  return {url.host().toStdString()};
}

bool CertificatePinning::isPinnedHost(const std::string& host) const {
  for (const auto& h : pinnedHosts()) {
    // Sub-domains match on the suffix with its leading dot: for h "api.pinned.test" (15
    // characters), "a.b.api.pinned.test" (19) is compared from position 3. The size test keeps
    // that subtraction from wrapping below zero.
    if (host == h || (host.size() > h.size() + 1 && host.compare(host.size() - h.size() - 1, std::string::npos, "." + h) == 0)) {
      return true;
    }
  }
  return false;
}

std::string CertificatePinning::fingerprint(const std::string& der) {
  try {
    if (der.empty()) throw std::runtime_error("empty certificate");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
    // Base64 writes 4 characters per started group of 3 bytes: 32 digest bytes give 4 * 11 = 44,
    // plus the NUL that EVP_EncodeBlock appends.
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "sha256/" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n));
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "计算指纹异常: " + e.what());
    return "error_calculating_fingerprint";
  }
}

bool CertificatePinning::verify(const std::string& der, const std::string& host) {
  try {
    if (pinsConfigured() && isPinnedHost(host)) {
      const std::string fp = fingerprint(der);
      appLog(std::string(kTag) + "验证 " + host + " 的证书");
      if (pins_.count(fp)) {
        appLog(std::string(kTag) + "证书验证通过");
        failureCount_ = 0;
        return true;
      }
      appLog(std::string(kTag) + "证书验证失败！");
      // Counted before reporting, so the event's failure_count includes this failure.
      ++failureCount_;
      reportFailure(host, fp, der);
      return false;
    }
    appLog(std::string(kTag) + host + " 不在固定列表中或未配置证书指纹，跳过验证");
    return true;
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "验证异常: " + e.what());
    return false;
  }
}

bool CertificatePinning::checkPeer(const std::string& der, const std::string& host) {
  if (!pinsConfigured() || !isPinnedHost(host)) return true;
  if (!der.empty()) return verify(der, host);
  appLog(std::string(kTag) + "无法获取 " + host + " 的证书");
  // Without a certificate there is nothing to fingerprint or describe, so the failure is counted
  // but no event is sent.
  ++failureCount_;
  return false;
}

bool CertificatePinning::acceptBadCertificate(const std::string& der, const std::string& host) {
  // The default is the reverse of checkPeer's. verify answers true for a host outside the pins, so
  // without this line a certificate that failed ordinary verification would be accepted there.
  if (!pinsConfigured() || !isPinnedHost(host)) return false;
  return verify(der, host);
}

void CertificatePinning::reportFailure(const std::string& host, const std::string& fingerprint, const std::string& der) {
  try {
    // certificateDetails fills in "unknown" rather than throwing on a certificate it can't parse,
    // so the four at() calls below find their keys and the event still goes out.
    const auto details = certificateDetails(der);
    nlohmann::ordered_json data;
    data["host"] = host;
    data["actual_fingerprint"] = fingerprint;
    data["failure_count"] = failureCount_;
    data["cert_subject"] = details.at("subject");
    data["cert_issuer"] = details.at("issuer");
    data["cert_valid_from"] = details.at("valid_from");
    data["cert_valid_to"] = details.at("valid_to");
    if (sink_) sink_("certPinningFailed", data, true);
    appLog(std::string(kTag) + "证书固定失败事件已上报");
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "上报异常: " + e.what());
  }
}

std::map<std::string, std::string> CertificatePinning::certificateDetails(const std::string& der) {
  try {
    const X509Ptr cert = parseDer(der);
    return {{"subject", nameText(X509_get_subject_name(cert.get()))},
            {"issuer", nameText(X509_get_issuer_name(cert.get()))},
            {"valid_from", isoTime(X509_get0_notBefore(cert.get()))},
            {"valid_to", isoTime(X509_get0_notAfter(cert.get()))}};
  } catch (const std::exception& e) {
    appLog(std::string(kTag) + "提取证书详情异常: " + e.what());
    // One unreadable field is enough to replace all four values.
    return {{"subject", "unknown"}, {"issuer", "unknown"}, {"valid_from", "unknown"}, {"valid_to", "unknown"}};
  }
}

}  // namespace kq
