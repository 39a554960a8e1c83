/*
 * Reads three fields of a core document, joins them with the source label into a signature, and
 * picks one log line by comparing the contract numbers with kClientContractVersion. The last
 * signature stays behind the mutex between calls and decides whether a repeated document is
 * logged. A separate function looks the core version up in two documents in order of preference.
 */
#include "client/connection/runtime_contract.h"

#include <cstdint>
#include <utility>

#include "client/connection/records/core_values.h"
#include "client/foundation/log/app_log.h"

namespace kq {

namespace {

// Returns a reference, so the shared null has to be static; a local one would dangle. The result
// may point into `document` and must not outlive it.
const nlohmann::ordered_json& contractMember(const nlohmann::ordered_json& document, const char* key) {
  static const nlohmann::ordered_json none;
  if (!document.is_object()) return none;
  const auto it = document.find(key);
  return it == document.end() ? none : *it;
}

std::string orDash(const std::optional<std::int64_t>& value) { return value ? std::to_string(*value) : "-"; }

}  // namespace

// An empty function is replaced here, so check() calls log_ without testing it.
RuntimeContractCheck::RuntimeContractCheck(Log log)
    : log_(log ? std::move(log) : Log([](std::string_view line) { appLog(line); })) {}

void RuntimeContractCheck::check(std::string_view label, const nlohmann::ordered_json& document, bool force) {
  const auto contract = intOrNull(contractMember(document, "contract_version"));
  const auto minimum = intOrNull(contractMember(document, "minimum_client_contract_version"));
  const std::string core = stringOrNull(contractMember(document, "core_version")).value_or("unknown");

  std::string signature = std::string(label) + "|" + orDash(contract) + "|" + orDash(minimum) + "|" + core;
  {
    std::lock_guard lock(mutex_);
    // Compare and store share one lock, so two threads bringing the same new combination cannot
    // both log it unforced.
    if (!force && lastContractSignature_ == signature) return;
    lastContractSignature_ = std::move(signature);
  }

  const std::string expected = std::to_string(kClientContractVersion);
  // A missing contract is not taken as old: the minimum then decides alone.
  if (contract && *contract < kClientContractVersion) {
    log_("[MirdCore] Runtime contract is older than expected: source=" + std::string(label) +
         " contract=" + std::to_string(*contract) + " expected=" + expected + " minClient=" + orDash(minimum) +
         " core=" + core);
  } else if (minimum && *minimum > kClientContractVersion) {
    log_("[MirdCore] Kernel requires client contract v" + std::to_string(*minimum) + ", this build only implements v" +
         expected + " \u2014 features may be degraded: source=" + std::string(label) + " contract=" + orDash(contract) +
         " core=" + core);
  } else {
    log_("[MirdCore] Runtime contract: source=" + std::string(label) + " contract=" + orDash(contract) +
         " minClient=" + orDash(minimum) + " core=" + core);
  }
}

std::optional<std::string> RuntimeContractCheck::lastContractSignature() const {
  std::lock_guard lock(mutex_);
  return lastContractSignature_;
}

std::optional<std::string> coreVersion(const std::optional<nlohmann::ordered_json>& runtimeStatus,
                                       const std::optional<nlohmann::ordered_json>& capabilities) {
  if (runtimeStatus) {
    // A status without a usable version falls through to the capabilities instead of ending the
    // search.
    if (auto version = stringOrNull(contractMember(*runtimeStatus, "core_version"))) return version;
  }
  if (capabilities) return stringOrNull(contractMember(*capabilities, "core_version"));
  return std::nullopt;
}

}  // namespace kq
