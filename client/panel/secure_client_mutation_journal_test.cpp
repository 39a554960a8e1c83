// The client mutation journal in the secure store: records filed under their request fingerprint
// in the identity slot over a real preferences file, read back by a second store on the same file
// (a restart), records of another version left in place, and writers that get between a read and
// its commit.
#include "client/panel/secure_client_mutation_journal.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The entry key is the JSON array text of airport and device, so it must match byte for byte what
// the journal writes under "entries".
const std::string kScope = R"(["AIRPORT_1","dev-1"])";
const std::string kOtherScope = R"(["AIRPORT_1","dev-2"])";

// The action has to be in the catalogue: the lookup result is dereferenced without a check.
const ClientMutationCatalogueEntry& entry(const std::string& action) { return *ClientMutationCatalogue::lookup(action); }

// One process's store over the shared preferences file, with the journal on it.
struct JournalProcess {
  // Initialization is waited for here, so tests can use the store and the journal as soon as the
  // object exists.
  JournalProcess(const std::filesystem::path& file, test::FakeClock& clock)
      : store(file, clock, test::ScriptedMachine::absent()) {
    test::waitFor(store.store->ensureInitialized());
  }
  // Reads the slot past the journal, nullopt once the slot is gone, so tests see undecodable
  // members that load() leaves out.
  std::optional<json> document() { return test::waitFor(readIdentitySlotDocument(*store.store, kClientMutationSlot)); }
  // Replaces the whole slot document without going through the journal, which lets a test plant
  // members the journal itself would not write.
  void writeDocument(const std::optional<json>& document) {
    ASSERT_TRUE(test::waitFor(store.store->writeIdentitySlot(kClientMutationSlot, document, false, std::nullopt)));
  }
  PendingClientMutations load(const std::string& device = "dev-1") {
    return test::waitFor(journal.load("AIRPORT_1", device));
  }

  // Declaration order matters: the journal is built from references into store, so store comes
  // first and is destroyed last. The journal's hook looks up afterRead at each call, so a test may
  // set it after construction.
  test::StoreProcess store;
  std::function<void()> afterRead;
  SecureClientMutationJournal journal{*store.store, store.status, [this] {
                                        if (afterRead) afterRead();
                                      }};
};

struct SecureClientMutationJournalTest : testing::Test {
  // Files through a ClientMutationStore made anew for each call, so a repeated request has to be
  // recognised from what first.journal holds, not from an earlier store object. A pre-auth action
  // goes with an empty session token, others with "token-1".
  ClientMutationRecord reserve(const json& params, const std::string& device = "dev-1",
                               const std::string& owner = "user-7", const std::string& action = "plan.order") {
    const bool preAuth = entry(action).route == ClientMutationRoute::preAuth;
    ClientMutationStore store{first.journal, "AIRPORT_1", device, clock};
    return test::waitFor(store.reserveOperation(owner, "AIRPORT_1", Bytes(32, 9), "kid_1", preAuth ? "" : "token-1",
                                                entry(action), device, params));
  }
  // The scope comes from the record itself, so this also completes records filed for another
  // device.
  void complete(const ClientMutationRecord& record) {
    ClientMutationStore store{first.journal, record.airportId, record.deviceId, clock};
    test::waitFor(store.settleOperation(record));
  }
  // Calls the journal directly, without the reservation step. An empty result means the record was
  // filed; an exception that is no AppException passes through and fails the test.
  std::string persistError(JournalProcess& process, const ClientMutationRecord& record) {
    try {
      (void)test::waitFor(process.journal.persistOperation(record.airportId, record.deviceId, record));
      return "";
    } catch (const AppException& e) {
      return e.toString();
    }
  }

  // clock, dir and file are declared before first because its initializer uses them.
  test::FakeClock clock;
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  JournalProcess first{file, clock};
};

TEST_F(SecureClientMutationJournalTest, RecordsAreFiledUnderTheirRequestFingerprint) {
  // Computed apart from the client: SHA-256 over the label, a NUL and the six length-prefixed texts.
  struct Case {
    // The first two cases differ only in plan_id, the number 3 against the text "3", and must get
    // different fingerprints: the value's type counts, not just its text.
    const char* owner;
    const char* action;
    json params;
    const char* fingerprint;
  };
  const Case cases[] = {
      {"user-7", "plan.order", {{"plan_id", 3}, {"cycle", "month"}},
       "8ef35d3c59dfab6435fd745bfa1e781886a9d645d15e0b3029038a6da7e86200"},
      {"user-7", "plan.order", {{"plan_id", "3"}, {"cycle", "month"}},
       "25213f13ae78276184d0ab26a5eaeada8caefc1681f2597da3cd9661a66eb33e"},
      {"user-8", "plan.order", {{"cycle", "month"}, {"plan_id", 3}},
       "2693bdb1fc6e104cf57c85cdd7d0e9bb1b26cb37c84b0c7bfceafe634fa54f2c"},
      {"", "auth.forget", {{"email", "ada@example.test"}},
       "c365047aa216d3ca8ebb24ff22fe468deaa23f3a85ea15ee4fc518b4fb21e6a3"},
      // Keys in UTF-16 order: U+1F600 (a surrogate pair) before U+FF5E.
      {"user-7", "user.change_pwd",
       {{"rules", json::array({{{"b", 1}, {"a", json::array({true, nullptr, -2})}}})},
        {"\xEF\xBD\x9E", "wave"},
        {"\xF0\x9F\x98\x80", "smile"},
        {"z", "\xC3\xA9"}},
       "8fe67f37cd116af2e266a6db6443680336d0dc17e8936c0b2031c49e81fb1856"},
  };
  // The cases all go to dev-1 and are never completed, so five records pile up in one scope. The
  // count after the repeated request is still five only if that request, the first case with its
  // params in the other order, found the filed record.
  for (const Case& c : cases) {
    const ClientMutationRecord record = reserve(c.params, "dev-1", c.owner, c.action);
    EXPECT_EQ(record.requestFingerprint, c.fingerprint) << c.action << " " << c.params.dump();
    EXPECT_EQ(first.document().value()["entries"][kScope]["operations"][c.fingerprint], record.toJson())
        << c.fingerprint;
  }
  // The same request again is the same record; nothing new is filed.
  const ClientMutationRecord again = reserve(json{{"cycle", "month"}, {"plan_id", 3}});
  EXPECT_EQ(again.requestFingerprint, cases[0].fingerprint);
  EXPECT_EQ(first.load().size(), std::size(cases));
}

TEST_F(SecureClientMutationJournalTest, ARestartFindsTheRecordsAndTheLastCompletionsRemoveEntryAndSlot) {
  const ClientMutationRecord a = reserve(json{{"plan_id", 1}});
  const ClientMutationRecord b = reserve(json{{"plan_id", 2}});
  const ClientMutationRecord other = reserve(json{{"plan_id", 1}}, "dev-2");

  // A second store on the same file shares no memory with first, so what it loads must have
  // reached the file.
  JournalProcess restarted{file, clock};
  const PendingClientMutations loaded = restarted.load();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(loaded.at(a.requestFingerprint).equals(a));
  EXPECT_TRUE(loaded.at(b.requestFingerprint).equals(b));
  EXPECT_EQ(loaded.at(a.requestFingerprint).params, a.params);
  const json document = restarted.document().value();
  EXPECT_EQ(document["storage_version"], 2);
  EXPECT_EQ(document["entries"][kScope]["airport"], "AIRPORT_1");
  EXPECT_EQ(document["entries"][kScope]["device"], "dev-1");
  EXPECT_EQ(document["entries"][kOtherScope]["operations"].size(), 1u);

  // Same fingerprint as a, different session token: a completion has to match the filed record,
  // not just its key.
  ClientMutationRecord stale = a;
  stale.authoritySessionToken = "token-2";
  complete(stale);  // not the filed record: stays
  complete(a);
  EXPECT_EQ(first.load().size(), 1u);
  complete(b);
  // Removal goes in two stages. With a and b gone the dev-1 entry disappears, but the preference
  // stays because dev-2 still has a record; completing that one removes the slot itself.
  EXPECT_FALSE(first.document().value()["entries"].contains(kScope));
  EXPECT_TRUE(first.store.prefs.contains("secure_security_client_mutation_operations"));
  complete(other);
  EXPECT_EQ(first.document(), std::nullopt);
  // Opened after the last completion, so the missing preference is checked as read from the file
  // and not from first's own view.
  JournalProcess after{file, clock};
  EXPECT_FALSE(after.store.prefs.contains("secure_security_client_mutation_operations"));
}

TEST_F(SecureClientMutationJournalTest, RecordsOfAnotherVersionStayAndBlockOnlyTheirFingerprint) {
  const ClientMutationRecord kept = reserve(json{{"plan_id", 1}});
  const ClientMutationRecord foreign = reserve(json{{"plan_id", 2}});
  json document = first.document().value();
  json& scope = document["entries"][kScope];
  // The record keeps its key but gains a param, which is enough for load() to treat it as
  // undecodable. The bare 5 below stands for a member that is no record at all.
  scope["operations"][foreign.requestFingerprint]["params"] = json{{"plan_id", 2}, {"coupon", "x"}};
  scope["operations"]["not-a-record"] = 5;
  scope["note"] = "kept";
  first.writeDocument(document);

  const std::string warning = "skip[security_client_mutation_operations]=undecodable_operation";
  // Two loads meet the same undecodable members, yet the warning may be there only once.
  for (int load = 0; load < 2; ++load) {
    const PendingClientMutations loaded = first.load();
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_TRUE(loaded.count(kept.requestFingerprint));
  }
  EXPECT_EQ(std::count(first.store.status.warnings().begin(), first.store.status.warnings().end(), warning), 1);

  // foreign is the intact record as first filed. It is refused because the altered one now holds
  // its fingerprint, and the two params counted below show the refusal did not overwrite it.
  EXPECT_EQ(persistError(first, foreign), "StateError: client mutation operation held by a record of another version");
  const json afterRefusal = first.document().value()["entries"][kScope];
  EXPECT_EQ(afterRefusal["operations"][foreign.requestFingerprint]["params"].size(), 2u);

  // Another record's write keeps the foreign one and the entry's other members, and drops what is
  // not a record at all.
  const ClientMutationRecord added = reserve(json{{"plan_id", 3}});
  const json written = first.document().value()["entries"][kScope];
  EXPECT_EQ(written["note"], "kept");
  EXPECT_FALSE(written["operations"].contains("not-a-record"));
  EXPECT_EQ(written["operations"][foreign.requestFingerprint]["params"].size(), 2u);
  EXPECT_EQ(written["operations"][added.requestFingerprint], added.toJson());
}

TEST_F(SecureClientMutationJournalTest, ALegacySingleEntryIsReadAndWrittenBackVersioned) {
  const ClientMutationRecord legacy = reserve(json{{"plan_id", 1}});
  const json entry = first.document().value()["entries"][kScope];
  // Without "storage_version" and "entries" around it, the entry can be matched to its scope only
  // by its own airport and device members.
  first.writeDocument(entry);  // the older form: the entry alone, naming its own scope

  ASSERT_EQ(first.load().size(), 1u);
  EXPECT_TRUE(first.load().at(legacy.requestFingerprint).equals(legacy));
  // Filing a second record turns the document into the versioned form and has to carry the legacy
  // record along, hence two operations below.
  const ClientMutationRecord next = reserve(json{{"plan_id", 2}});
  const json document = first.document().value();
  EXPECT_EQ(document["storage_version"], 2);
  EXPECT_EQ(document["entries"][kScope]["operations"].size(), 2u);
  EXPECT_TRUE(first.load().count(next.requestFingerprint));
}

TEST_F(SecureClientMutationJournalTest, WritersBetweenReadAndCommitAreOutlastedUpToTheFourthTry) {
  struct Case {
    // The hook runs once per try. With 3 changes, tries one to three lose and the fourth commits;
    // with 4, the fourth loses too and the write gives up.
    int changes;  // how many tries another process gets in before the commit
    bool filed;
  };
  for (const Case c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.changes);
    // Each case has its own file, so the first case's record and counter cannot leak into the
    // second.
    const std::filesystem::path shared = dir.file("race-" + std::to_string(c.changes) + ".json");
    JournalProcess ours{shared, clock};
    JournalProcess theirs{shared, clock};
    int changes = 0;
    ours.afterRead = [&] {
      // Once the planned changes are made the hook stays quiet, so a fifth try would succeed and
      // show up as a filed record in the second case.
      if (changes == c.changes) return;
      ++changes;
      // theirs must see the file's present state first, or its write would start from an outdated
      // document.
      theirs.store.prefs.reload();
      json document = theirs.document().value_or(json{{"storage_version", 2}, {"entries", json::object()}});
      // The counter makes each change a different document, so the compare-and-set of ours fails
      // every time. The change is to dev-2 only: a write to another scope is enough to lose a try.
      document["entries"][kOtherScope] = json{{"airport", "AIRPORT_1"}, {"device", "dev-2"}, {"n", changes}};
      theirs.writeDocument(document);
    };
    ClientMutationStore store{ours.journal, "AIRPORT_1", "dev-1", clock};
    // Hides the fixture's reserve(), which would file through first and its file instead of ours.
    const auto reserve = [&] {
      return test::waitFor(store.reserveOperation("user-7", "AIRPORT_1", Bytes(32, 9), "kid_1", "token-1",
                                                  entry("plan.order"), "dev-1", json{{"plan_id", 1}}));
    };
    if (c.filed) {
      const ClientMutationRecord record = reserve();
      const json document = ours.document().value();
      EXPECT_EQ(document["entries"][kScope]["operations"][record.requestFingerprint], record.toJson());
      EXPECT_EQ(document["entries"][kOtherScope]["n"], c.changes) << "the other writer's change is kept";
    } else {
      try {
        (void)reserve();
        ADD_FAILURE() << "filed";
      } catch (const StateError& e) {
        EXPECT_EQ(e.message(), "identity storage changed during write");
      }
      // Picks up the last change theirs made before checking that nothing of dev-1 was left in the
      // file.
      ours.store.prefs.reload();
      EXPECT_EQ(ours.load().size(), 0u);
      EXPECT_EQ(ours.document().value()["entries"][kOtherScope]["n"], c.changes);
    }
    EXPECT_EQ(changes, c.changes);
  }
}

}  // namespace
}  // namespace kq
