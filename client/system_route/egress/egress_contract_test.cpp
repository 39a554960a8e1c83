/*
 * Drives the host side of the egress exchange against a core replaced by a callable, except in the
 * last test, which goes through the ZuvavOroz binding. HeldCore keeps each answer pending until
 * the test completes it, so a test can look around while an operation still waits.
 * TransactionalEgressRecovery is exercised through configure and serialize to show that refusals,
 * missing answers and exceptions reach their own caller and leave the queue running.
 * TransactionalEgressContract is exercised through get and existing to show one shared creation
 * and a new attempt after a failed one.
 */
#include "client/system_route/egress/egress_contract.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/core/testing/core_variant.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

const EgressIdentity kIdentity = makeEgressIdentity("device-1", "acct-digest", "AIRPORT_0000000000B1");

// An accepting answer has ok true and its payload under result; a refusal has ok false with
// error_code and error beside it.
Json configured() {
  return Json::parse(R"({"ok":true,"result":{"status":"configured","contract":"host_replay@1",)"
                     R"("protocol_scope":"xray_outbound@1","switch_ready":true,"recovery_required":false}})");
}

// A core whose answers the test releases one at a time, recording every call.
struct HeldCore {
  struct Call {
    std::string entryPoint;
    std::optional<std::string> request;
    Completer<std::optional<Json>> answer;
  };
  // A deque, because push_back leaves references to its existing elements valid, so recording a
  // new call doesn't move a Completer that is still awaited.
  std::deque<Call> calls;

  TransactionalEgressCore core() {
    // The callable captures this, so the HeldCore has to outlive the recovery object built from
    // it; the tests declare it first.
    return TransactionalEgressCore([this](std::string entryPoint, std::optional<std::string> request) {
      // The call is recorded before its future is handed out, so a test can count calls while the
      // answer is still open.
      calls.push_back({std::move(entryPoint), std::move(request), {}});
      return calls.back().answer.future().get();
    });
  }
};

TEST(EgressContract, EachOperationCallsItsEntryPoint) {
  std::vector<std::pair<std::string, std::optional<std::string>>> seen;
  TransactionalEgressCore core([&seen](std::string entryPoint, std::optional<std::string> request)
                                   -> QCoro::Task<std::optional<Json>> {
    seen.emplace_back(std::move(entryPoint), std::move(request));
    co_return std::nullopt;
  });
  test::waitFor(core.configure("c"));
  test::waitFor(core.identity("i"));
  test::waitFor(core.arm("a"));
  test::waitFor(core.switchEgress("s"));
  test::waitFor(core.acknowledge("k"));
  test::waitFor(core.recovery());
  // Each request has its own letter, so a call forwarded to the wrong entry point would show.
  // Recovery sends no request at all, which differs from an empty string.
  const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
      {"dravi_transactional_egress_configure", "c"}, {"dravi_transactional_egress_identity", "i"},
      {"dravi_transactional_egress_arm", "a"},       {"dravi_transactional_egress_switch", "s"},
      {"dravi_transactional_egress_ack", "k"},       {"dravi_transactional_egress_recovery", std::nullopt}};
  EXPECT_EQ(seen, expected);
}

TEST(EgressContract, ConfigureSendsTheScopeAndReadsTheAnswer) {
  HeldCore held;
  TransactionalEgressRecovery recovery(held.core(), "/x/intent.json");
  // A QCoro task starts at once, and the queue is idle, so the core has been called before any
  // event loop turn.
  auto accepted = recovery.configure(kIdentity);
  ASSERT_EQ(held.calls.size(), 1u);
  EXPECT_EQ(held.calls[0].entryPoint, "dravi_transactional_egress_configure");
  EXPECT_EQ(held.calls[0].request, egressConfigureRequest(kIdentity));
  held.calls[0].answer.complete(configured());
  EXPECT_NO_THROW(test::waitFor(std::move(accepted)));

  // The first configure has finished, so this one isn't held back by the queue and appears at once
  // as calls[1].
  auto refused = recovery.configure(kIdentity);
  ASSERT_EQ(held.calls.size(), 2u);
  held.calls[1].answer.complete(Json::parse(R"({"ok":false,"error_code":"scope_mismatch","error":"other scope"})"));
  try {
    test::waitFor(std::move(refused));
    ADD_FAILURE() << "accepted";
  } catch (const EgressManagementError& error) {
    EXPECT_EQ(error.errorCode(), "scope_mismatch");
  }
}

TEST(EgressContract, TheSerialQueueRunsOneOperationAtATimeAndSurvivesAFailure) {
  HeldCore held;
  TransactionalEgressRecovery recovery(held.core(), "/x/intent.json");
  std::vector<std::string> order;
  // Its answer stays open, so this operation occupies the queue while the next three are handed
  // in.
  auto first = recovery.configure(kIdentity);
  auto second = recovery.serialize([&]() -> QCoro::Task<int> {
    order.push_back("second");
    co_return 2;
  });
  auto third = recovery.serialize([&]() -> QCoro::Task<int> {
    order.push_back("third");
    // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
    // exception ends up in the task and not in the code that starts it.
    throw StateError("third failed");
    co_return 3;
  });
  auto fourth = recovery.serialize([&]() -> QCoro::Task<int> {
    order.push_back("fourth");
    co_return 4;
  });
  // Gives an operation that wrongly started early the chance to run and leave its name in order.
  test::drainEvents();
  EXPECT_TRUE(order.empty()) << "an operation started while configure was still waiting for the core";
  ASSERT_EQ(held.calls.size(), 1u);
  held.calls[0].answer.complete(std::nullopt);  // no answer: configure fails, the queue goes on
  EXPECT_THROW(test::waitFor(std::move(first)), FormatException);
  EXPECT_EQ(test::waitFor(std::move(second)), 2);
  EXPECT_THROW(test::waitFor(std::move(third)), StateError);
  EXPECT_EQ(test::waitFor(std::move(fourth)), 4);
  // The third name is there although that operation failed, since it was pushed before the throw.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "third", "fourth"}));
}

TEST(EgressContract, TheRecoveryObjectIsCreatedOnceForConcurrentCallers) {
  int folderReads = 0;
  int coresBuilt = 0;
  TransactionalEgressContract contract({[&] {
                                          ++folderReads;
                                          return std::filesystem::path("/data");
                                        },
                                        [&] {
                                          ++coresBuilt;
                                          return TransactionalEgressCore(
                                              [](std::string, std::optional<std::string>) -> QCoro::Task<std::optional<Json>> {
                                                co_return std::nullopt;
                                              });
                                        }});
  EXPECT_EQ(contract.existing(), nullptr);
  // Both calls are made before either is awaited, so b has to join a's creation or find its
  // result; the counters below show it started none of its own.
  auto a = contract.get();
  auto b = contract.get();
  const auto first = test::waitFor(std::move(a));
  const auto second = test::waitFor(std::move(b));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(test::waitFor(contract.get()), first);
  EXPECT_EQ(contract.existing(), first);
  EXPECT_EQ(folderReads, 1);
  EXPECT_EQ(coresBuilt, 1);
  // The folder answer /data is the root of both paths. A ledger already on disk would no longer be
  // found if these names changed.
  EXPECT_EQ(first->ledgerPath(), "/data/dravi-rt/transactional-egress/transactional-egress-intent-v1.json");
  EXPECT_EQ(first->selectedNodePath(), "/data/dravi-rt/transactional-egress/transactional-egress-selected-node-v1.json");
}

TEST(EgressContract, AFailedCreationStoresNothingAndTheNextCallTriesAgain) {
  bool folderKnown = false;
  TransactionalEgressContract contract({[&] {
                                          if (!folderKnown) throw FileSystemException("no application folder", "");
                                          return std::filesystem::path("/data");
                                        },
                                        [] { return TransactionalEgressCore(TransactionalEgressCore::Call{}); }});
  EXPECT_THROW(test::waitFor(contract.get()), FileSystemException);
  EXPECT_EQ(contract.existing(), nullptr);
  folderKnown = true;
  // Succeeds with an empty Call, which would throw std::bad_function_call if used: creating the
  // object calls no entry point.
  EXPECT_NE(test::waitFor(contract.get()), nullptr);
}

TEST(EgressContract, ThroughTheBindingALegacyOrJunkAnswerReadsAsNoAnswer) {
  // The "all" fake core answers "[]" to configure and an empty result to identity.
  test::CoreVariant variant("all");
  ASSERT_TRUE(test::waitFor(variant.core().initialize()));
  TransactionalEgressRecovery recovery(TransactionalEgressCore(variant.core()), "/x/intent.json");
  try {
    test::waitFor(recovery.configure(kIdentity));
    ADD_FAILURE() << "accepted";
  } catch (const FormatException& error) {
    // The text [] is valid JSON but no object, so the binding yields none and the reader of the
    // configure answer throws.
    EXPECT_EQ(error.message(), "egress management response must be an object");
  }
  const std::optional<Json> identity = test::waitFor(recovery.core().identity("{}"));
  EXPECT_THROW(EgressIdentityResult::fromResponse(identity), FormatException);

  // This core loads, yet the recovery call answers none and doesn't throw.
  test::CoreVariant legacy("required");
  ASSERT_TRUE(test::waitFor(legacy.core().initialize()));
  EXPECT_EQ(test::waitFor(TransactionalEgressCore(legacy.core()).recovery()), std::nullopt);
}

}  // namespace
}  // namespace kq
