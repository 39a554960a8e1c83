/*
 * Stands in for the core by answering each call from public fields that a test sets beforehand.
 * Calls with arguments are recorded in order, and status and capability reads are counted. The
 * during hooks run inside a call, so a test can change the scripted state at that moment, for
 * example to make a status change follow an activation. Nothing here checks a call or links one to
 * another, except that clearing a switch can alter the status or the last error.
 */
#pragma once
// A core the bundle tests script: a status document, a capability document, and recorded
// staging, activation, key and identity calls with scripted answers.
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/bundles/bundle_core_calls.h"

namespace kq::test {

class ScriptedBundleCore : public BundleCoreCalls {
 public:
  bool hasBundleFunctions() const override { return group; }
  bool hasSessionKeyFunction() const override { return sessionKeyFunction; }
  bool hasLibraryPath() const override { return libraryPath; }
  std::optional<nlohmann::ordered_json> capabilities() override {
    ++capabilityReads;
    return capabilityDocument;
  }
  std::optional<std::string> statusText() override {
    ++statusReads;
    // Runs before the document is looked at, so the hook can still change what this very read
    // returns.
    if (duringStatus) duringStatus();
    if (!statusDocument) return std::nullopt;
    return statusDocument->dump();
  }
  std::string coreVersion() override { return version; }
  std::optional<std::string> lastError() override { return lastErrorText; }
  // The body awaits nothing, so the task is complete when the call returns. The answer is read
  // after the hook, which may therefore set loadAnswer for this load.
  QCoro::Task<BundleCallResult> loadMany(std::string envelopesJson) override {
    loads.push_back(envelopesJson);
    if (duringLoad) duringLoad();
    co_return BundleCallResult{loadAnswer, loadAnswer < 0 ? "load refused" : ""};
  }
  QCoro::Task<BundleCallResult> activate(std::string bundleId) override {
    activations.push_back(bundleId);
    auto it = activateAnswers.find(bundleId);
    // An id without a scripted answer succeeds with 0. The code is taken before the hook runs, so
    // a hook that edits activateAnswers affects later activations only.
    std::int64_t rc = it == activateAnswers.end() ? 0 : it->second;
    if (duringActivate) duringActivate(bundleId);
    co_return BundleCallResult{rc, rc < 0 ? "activation refused" : ""};
  }
  std::int64_t setSessionKey(const std::string& keyHex) override {
    keys.push_back(keyHex);
    return sessionKeyAnswer;
  }
  std::int64_t setClientIdentity(const std::string& identityJson) override {
    identities.push_back(identityJson);
    return identityAnswer;
  }

  std::int64_t clearRemoteKillSwitch(const std::string& switchId, std::uint64_t sequence) override {
    // Recorded as id and sequence, for example "ks@3", whatever the answer will be.
    clears.push_back(switchId + "@" + std::to_string(sequence));
    // A cleared switch leaves the core's status.
    if (clearAnswer == 0 && statusDocument) {
      statusDocument->erase("kill_switch_engaged");
      statusDocument->erase("kill_switch_policy");
    }
    // Answer 1 leaves the status alone and makes ownerText what lastError() returns from then on.
    // Other nonzero answers change nothing but the record.
    if (clearAnswer == 1) lastErrorText = ownerText;
    return clearAnswer;
  }

  // A core that advertises the runtime with these kinds, each in version range 1..1.
  void advertise(const std::vector<std::string>& kinds) {
    // Starts as an object so that an empty list of kinds gives {} and not null.
    nlohmann::ordered_json payloadKinds = nlohmann::ordered_json::object();
    for (const std::string& kind : kinds) payloadKinds[kind] = {{"min_version", 1}, {"max_version", 1}};
    // Replaces the whole document, so a test adds further capabilities after this call, not
    // before.
    capabilityDocument = nlohmann::ordered_json{
        {"bundle_runtime", {{"kernel_version", "2.18.3"}, {"payload_kinds", payloadKinds}}}};
  }

  bool group = true;
  bool sessionKeyFunction = true;
  bool libraryPath = true;
  std::optional<nlohmann::ordered_json> capabilityDocument =
      nlohmann::ordered_json{{"bundle_runtime", nlohmann::ordered_json::object()}};
  // By default the status is an empty object; reset it to make statusText() return none.
  std::optional<nlohmann::ordered_json> statusDocument = nlohmann::ordered_json::object();
  std::string version = "2.18.3";
  std::optional<std::string> lastErrorText;
  std::int64_t loadAnswer = 0;
  std::map<std::string, std::int64_t> activateAnswers;
  std::int64_t sessionKeyAnswer = 0;
  std::int64_t identityAnswer = 0;
  std::int64_t clearAnswer = 0;
  std::string ownerText;
  // The hooks may stay empty, as each is tested before it is called.
  std::function<void()> duringStatus;
  std::function<void()> duringLoad;
  std::function<void(const std::string&)> duringActivate;

  int statusReads = 0;
  int capabilityReads = 0;
  std::vector<std::string> loads;
  std::vector<std::string> activations;
  std::vector<std::string> keys;
  std::vector<std::string> identities;
  std::vector<std::string> clears;
};

}  // namespace kq::test
