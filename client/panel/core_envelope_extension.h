#pragma once
// The envelope-extension probe's view of the loaded native core.
#include "client/panel/encrypted_http_client.h"

namespace kq {

class ZuvavOroz;

class ZuvavOrozEnvelopeExtensionCore : public EnvelopeExtensionCore {
 public:
  explicit ZuvavOrozEnvelopeExtensionCore(ZuvavOroz& core) : core_(core) {}

  QCoro::Task<bool> ensureLoaded() override;
  bool hasResponseValidator() const override;
  bool accepts(const std::string& action, const std::string& answerText) override;

 private:
  ZuvavOroz& core_;
};

}  // namespace kq
