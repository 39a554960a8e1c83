#pragma once
// The signature check placed in front of opening the core library. A gate answers one question
// for a library file: is it signed by the one certificate this build pins (or, with no pin, by a
// certificate the system trusts)? The binding runs the check on a short-lived worker thread, so a
// gate blocks and must be safe to call from any thread. Tests inject gates of their own.
#include <filesystem>
#include <memory>
#include <string>

#include "client/core/core_signature_verdict.h"

namespace kq {

class CoreSignatureGate {
 public:
  virtual ~CoreSignatureGate() = default;
  // `pin` is already trimmed and upper-cased; empty means no signer is pinned. Every outcome is a
  // result; an exception only means the check itself broke.
  virtual DraviSignatureCheckResult check(const std::filesystem::path& library, const std::string& pin) = 0;
};

// Holds the process's exit while a check runs on a worker that nobody may be waiting for (an
// advisory check, or the program quitting during a load): the crypto library's exit cleanup must not
// pull its state from under a running check. The exit waits a few seconds at most. Take the hold
// before the worker starts and drop it once the check has returned.
class SignatureCheckHold {
 public:
  SignatureCheckHold();
  ~SignatureCheckHold();
  SignatureCheckHold(const SignatureCheckHold&) = delete;
  SignatureCheckHold& operator=(const SignatureCheckHold&) = delete;
};

// The platform's check: the detached CMS signature beside the library on Linux, Authenticode on
// Windows.
std::shared_ptr<CoreSignatureGate> systemSignatureGate();

}  // namespace kq
