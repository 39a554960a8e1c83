/*
 * Checks which capability headers come out for a given core, first with the core variants of the
 * build and then with a scripted core whose acceptances the test sets. The scripted core writes
 * down each question as action and code, so the tests can compare the headers and also which
 * samples were sent and in what order. Its answers can be changed between calls, which shows when
 * a result is kept and when the core is asked again.
 */
#include "client/panel/provider_capability_headers.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/panel/core_envelope_extension.h"
#include "client/core/testing/core_variant.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

const HttpHeaders kBoth{{"X-Client-Operation-Receipt", "completed-v1"}, {"X-Client-Entitlement-Generation", "1"}};

TEST(ProviderCapabilityHeadersTest, WhatTheCoresOfThisBuildAccept) {
  struct Case {
    const char* variant;
    HttpHeaders headers;
  };
  const Case cases[] = {
      {"", kBoth},           // the stand-in core accepts every sample
      {"all", {}},           // a validator whose answers are no decision: every probe refused
      {"required", {}},      // no validator export
      {"none", {}},          // no core library at all
  };
  for (const Case& c : cases) {
    test::CoreVariant core(c.variant);
    ZuvavOrozEnvelopeExtensionCore view(core.core());
    // A fresh object per variant, because the headers of a core that could be asked stay cached in
    // it.
    ProviderCapabilityHeaders capabilities(view);
    EXPECT_EQ(test::waitFor(capabilities.providerV3CapabilityHeaders()), c.headers) << "core '" << c.variant << "'";
  }
}

// Accepts what the test lists, by action and "c"; counts the questions.
class ScriptedCore : public EnvelopeExtensionCore {
 public:
  QCoro::Task<bool> ensureLoaded() override { co_return loaded; }
  bool hasResponseValidator() const override { return validator; }
  bool accepts(const std::string& action, const std::string& answerText) override {
    ++asked;
    const auto answer = nlohmann::ordered_json::parse(answerText);
    // The code is part of the question since both receipt samples carry the action device.checkin;
    // "device.checkin/0" and "device.checkin/2001" can then be accepted separately.
    questions.push_back(action + "/" + std::to_string(answer["c"].get<int>()));
    return accepted.count(questions.back()) > 0;
  }
  bool loaded = true;
  bool validator = true;
  std::set<std::string> accepted;
  std::vector<std::string> questions;
  int asked = 0;
};

TEST(ProviderCapabilityHeadersTest, EachHeaderNeedsAllOfItsProbes) {
  struct Case {
    std::set<std::string> accepted;
    std::vector<std::string> questions;
    HttpHeaders headers;
  };
  const Case cases[] = {
      {{"device.checkin/0", "device.checkin/2001", "user.sub/0"},
       {"device.checkin/0", "device.checkin/2001", "user.sub/0"},
       kBoth},
      // The receipt sample with c 0 passes, the error sample with a receipt does not.
      {{"device.checkin/0", "user.sub/0"},
       {"device.checkin/0", "device.checkin/2001", "user.sub/0"},
       {{"X-Client-Entitlement-Generation", "1"}}},
      // Without the first acceptance the second receipt sample is not asked.
      {{"device.checkin/2001"}, {"device.checkin/0", "user.sub/0"}, {}},
      {{"device.checkin/0", "device.checkin/2001"},
       {"device.checkin/0", "device.checkin/2001", "user.sub/0"},
       {{"X-Client-Operation-Receipt", "completed-v1"}}},
  };
  for (const Case& c : cases) {
    ScriptedCore core;
    core.accepted = c.accepted;
    ProviderCapabilityHeaders capabilities(core);
    EXPECT_EQ(test::waitFor(capabilities.providerV3CapabilityHeaders()), c.headers);
    // The order counts: the user.sub sample comes last and is asked whatever the receipt samples
    // gave, so a refused receipt leaves the other header possible.
    EXPECT_EQ(core.questions, c.questions);
  }
}

TEST(ProviderCapabilityHeadersTest, ProbedOnceButNotWhileTheCoreCannotBeAsked) {
  ScriptedCore core;
  core.accepted = {"device.checkin/0", "device.checkin/2001", "user.sub/0"};
  core.loaded = false;
  ProviderCapabilityHeaders capabilities(core);
  EXPECT_EQ(test::waitFor(capabilities.providerV3CapabilityHeaders()), HttpHeaders{});
  core.loaded = true;
  core.validator = false;
  EXPECT_EQ(test::waitFor(capabilities.providerV3CapabilityHeaders()), HttpHeaders{});
  // Neither of the two empty results came from a probe, and neither was cached; otherwise the next
  // call could not return both headers.
  EXPECT_EQ(core.asked, 0);

  core.validator = true;
  EXPECT_EQ(test::waitFor(capabilities.providerV3CapabilityHeaders()), kBoth);
  core.accepted.clear();
  EXPECT_EQ(test::waitFor(capabilities.providerV3CapabilityHeaders()), kBoth);
  // Three questions are one full probe. The last call found the cache filled, so clearing the
  // accepted set changed nothing.
  EXPECT_EQ(core.asked, 3);
}

}  // namespace
}  // namespace kq
