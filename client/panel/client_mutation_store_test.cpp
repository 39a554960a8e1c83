/*
 * Tests reserving and settling against an in-memory journal and a clock the tests move by hand.
 * The fixture turns the coroutine calls into plain ones that return a record or the text of the
 * error, so most cases read as a request followed by what it left in the journal. Two cases swap
 * in another journal, one that returns a wrongly filed record and one that refuses every call, to
 * reach the branches a well-behaved journal does not.
 */
#include "client/panel/client_mutation_store.h"

#include <gtest/gtest.h>

#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/testing/in_memory_client_mutation_journal.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Dereferences the lookup unchecked, so the action named must be in the catalogue.
const ClientMutationCatalogueEntry& entry(const std::string& action) { return *ClientMutationCatalogue::lookup(action); }

// The clock and journal are declared before the store because the store is built from them and
// keeps pointers to both; gtest makes a new fixture for each test, so no record carries over.
struct ClientMutationStoreTest : testing::Test {
  ClientMutationRecord reserve(const json& params, const std::string& action = "plan.order",
                               std::string token = "token-1") {
    return test::waitFor(store.reserveOperation("user-7", "AIRPORT_1", Bytes(32, 9), "kid_1", std::move(token),
                                                entry(action), "dev-1", params));
  }
  // An empty string means the reservation went through; otherwise it is the error's type and
  // message, which lets one comparison check both.
  std::string reserveError(const json& params, const std::string& action = "plan.order",
                           std::string token = "token-1") {
    try {
      (void)reserve(params, action, std::move(token));
      return "";
    } catch (const AppException& e) {
      return e.toString();
    }
  }
  std::size_t pending() const { return journal.pending("AIRPORT_1", "dev-1"); }

  test::FakeClock clock;
  test::InMemoryClientMutationJournal journal;
  ClientMutationStore store{journal, "AIRPORT_1", "dev-1", clock};
};

TEST_F(ClientMutationStoreTest, ARepeatedRequestKeepsItsOperationAndOtherParamsGetTheirOwn) {
  const ClientMutationRecord first = reserve(json{{"plan_id", 3}, {"cycle", "month"}});
  EXPECT_TRUE(isUuidV4Text(first.operationId));
  EXPECT_EQ(first.operationCreatedAt, 1'767'225'600);  // the store clock's Unix seconds
  EXPECT_EQ(first.params.dump(), R"({"cycle":"month","plan_id":3})");
  EXPECT_EQ(first.authoritySessionToken, "token-1");

  // Time moves on before the repeat, so a record made anew would show a later creation time and
  // fail the comparison.
  clock.advance(90s);
  const ClientMutationRecord again = reserve(json{{"cycle", "month"}, {"plan_id", 3}});
  EXPECT_TRUE(again.equals(first));
  const ClientMutationRecord other = reserve(json{{"plan_id", 4}, {"cycle", "month"}});
  EXPECT_NE(other.operationId, first.operationId);
  // The new request is stamped with the advanced clock, 90 seconds after the first.
  EXPECT_EQ(other.operationCreatedAt, first.operationCreatedAt + 90);
  EXPECT_EQ(pending(), 2u);
}

// A large request is sorted, fingerprinted and checked on a worker: its record must be the one the
// inline path makes, and a repeat with its members in another order must find it.
TEST_F(ClientMutationStoreTest, ALargeRequestIsKeyedAsASmallOneIs) {
  for (const int hosts : {2, 3000}) {
    SCOPED_TRACE(hosts);
    json add = json::array();
    for (int i = 0; i < hosts; ++i) add.push_back({{"host", "h" + std::to_string(i) + ".example.com"}, {"action", "block"}});
    // The operation_id differs between the two rounds, so they leave two separate records, which
    // the final count of 2 relies on.
    const json params{{"operation_id", "op-" + std::to_string(hosts)}, {"id", "7"}, {"add", add}};
    const ClientMutationRecord first = reserve(params, "user.update_rule_entries");
    // The members were given as operation_id, id, add; sorting puts add first.
    EXPECT_EQ(first.params.begin().key(), "add");
    EXPECT_EQ(first.requestFingerprint,
              clientMutationRequestFingerprint("user-7", "user.update_rule_entries", "AIRPORT_1", "dev-1",
                                               sortedKeyMap(params), true));
    const json reordered{{"add", add}, {"id", "7"}, {"operation_id", "op-" + std::to_string(hosts)}};
    EXPECT_TRUE(reserve(reordered, "user.update_rule_entries").equals(first));
  }
  EXPECT_EQ(pending(), 2u);
}

// Params 0 to 63 fill the journal to kMaxPending, so 64 is the first one refused. 17 is already
// pending and is found before the limit is tested, so it returns one of the known ids and adds
// nothing.
TEST_F(ClientMutationStoreTest, SixtyFifthUnresolvedMutationFailsWhileARepeatStillPasses) {
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) ids.insert(reserve(json{{"n", i}}).operationId);
  EXPECT_EQ(ids.size(), 64u);
  EXPECT_EQ(reserveError(json{{"n", 64}}), "StateError: too many unresolved client mutations");
  EXPECT_TRUE(ids.count(reserve(json{{"n", 17}}).operationId));
  EXPECT_EQ(pending(), 64u);
}

TEST_F(ClientMutationStoreTest, BodyBudgetOfTheRoute) {
  // {"x":"<pad>"} is 8 bytes around the pad.
  const auto sized = [](std::size_t bytes) { return json{{"x", std::string(bytes - 8, 'p')}}; };
  // Takes the wanted size of the whole text: for 32768 the pad is 32760 characters, which lands
  // exactly on the limit, and one more goes over it.
  struct Case {
    const char* action;
    std::size_t bytes;
    bool passes;
  };
  const Case cases[] = {
      {"plan.order", 32768, true},
      {"plan.order", 32769, false},
      {"user.update_rule_entries", 327680, true},
      {"user.update_rule_entries", 327681, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reserveError(sized(c.bytes), c.action),
              c.passes ? "" : "StateError: client mutation request exceeds its route body budget")
        << c.action << " " << c.bytes;
  }
  // Only the two cases at the limit were filed; those one byte over left nothing behind.
  EXPECT_EQ(pending(), 2u);
}

// The refusals come from different stages of reserving: the effect class before any work, the
// record's own checks, and the creation time. The persist count at the end shows that none of them
// got as far as the journal's write.
TEST_F(ClientMutationStoreTest, RefusalsWriteNothing) {
  EXPECT_EQ(reserveError(json::object(), "device.heartbeat"), "StateError: non-durable action does not take a receipt");
  EXPECT_EQ(reserveError(json::object(), "plan.order", ""), "ArgumentError: authoritySessionToken");
  EXPECT_EQ(reserveError(json{{"timestamp", 1}}), "StateError: persisted mutation params carry transport fields");
  // The epoch gives a creation time of 0, below the smallest accepted value of 1.
  clock.setNow(std::chrono::system_clock::time_point{});
  EXPECT_EQ(reserveError(json::object()), "StateError: invalid operation creation time");
  EXPECT_EQ(journal.persists, 0);
}

// The hook returns a record whose params and fingerprint agree with each other, so it passes
// validation by itself; only the comparison with the requested fingerprint can reveal the swap.
TEST_F(ClientMutationStoreTest, WhatTheJournalFiledIsCheckedAgainstTheRequest) {
  journal.onPersist = [](ClientMutationRecord record) {
    record.params = json{{"plan_id", 99}};
    record.requestFingerprint = clientMutationRequestFingerprint(record.accountOwner, record.action, record.airportId,
                                                                 record.deviceId, record.params, true);
    return record;
  };
  EXPECT_EQ(reserveError(json{{"plan_id", 3}}), "StateError: persisted client mutation request conflict");
}

// A journal that files a record of another owner under the request's fingerprint.
struct MisfiledJournal : test::InMemoryClientMutationJournal {
  QCoro::Task<PendingClientMutations> load(std::string, std::string) override {
    ClientMutationRecord r;
    r.airportId = "AIRPORT_1";
    r.deviceId = "dev-1";
    r.accountOwner = "someone-else";
    r.action = "plan.order";
    r.operationId = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    r.operationCreatedAt = 5;
    r.params = json::object();
    r.sessionBound = true;
    r.authorityKeyId = "kid_1";
    r.authoritySessionToken = "t";
    // The record's own fingerprint matches its contents, so validation accepts it and the test
    // reaches the scope comparison.
    r.requestFingerprint = clientMutationRequestFingerprint(r.accountOwner, r.action, r.airportId, r.deviceId,
                                                            r.params, true);
    PendingClientMutations out;
    // Filed under the key that the request of user-7 will look up, although the record belongs to
    // someone-else.
    out.emplace(clientMutationRequestFingerprint("user-7", "plan.order", "AIRPORT_1", "dev-1", json::object(), true),
                r);
    co_return out;
  }
};

TEST_F(ClientMutationStoreTest, APendingRecordOfAnotherRequestUnderTheFingerprintIsAMismatch) {
  MisfiledJournal misfiled;
  ClientMutationStore other{misfiled, "AIRPORT_1", "dev-1", clock};
  try {
    (void)test::waitFor(other.reserveOperation("user-7", "AIRPORT_1", Bytes(32, 9), "kid_1", "token-1",
                                               entry("plan.order"), "dev-1", json::object()));
    ADD_FAILURE() << "accepted";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "pending client mutation scope mismatch");
  }
  // The mismatch ends the call; no fresh record is filed in place of the wrong one.
  EXPECT_EQ(misfiled.persists, 0);
}

// The stale copy has the same fingerprint but a creation time one second later, so it is found and
// then rejected by the whole-record comparison. The single completion counted shows that the store
// did not even pass it to the journal.
TEST_F(ClientMutationStoreTest, SettlingRemovesOnlyTheFiledRecord) {
  const ClientMutationRecord record = reserve(json{{"plan_id", 3}});
  ClientMutationRecord stale = record;
  stale.operationCreatedAt += 1;
  test::waitFor(store.settleOperation(stale));
  EXPECT_EQ(pending(), 1u);
  test::waitFor(store.settleOperation(record));
  EXPECT_EQ(pending(), 0u);
  EXPECT_EQ(journal.completes, 1);
}

// The refusal comes from the load inside reserving, before a record is built, and reaches the
// caller through the awaited task.
TEST_F(ClientMutationStoreTest, WithoutAJournalEffectMutationsAreNotAvailable) {
  UnavailableClientMutationJournal none;
  ClientMutationStore unavailable{none, "AIRPORT_1", "dev-1", clock};
  try {
    (void)test::waitFor(unavailable.reserveOperation("user-7", "AIRPORT_1", Bytes(32, 9), "kid_1", "token-1",
                                                     entry("plan.order"), "dev-1", json::object()));
    ADD_FAILURE() << "accepted";
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "client mutation journal not available");
  }
}

}  // namespace
}  // namespace kq
