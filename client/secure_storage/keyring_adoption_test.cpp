/*
 * Drives whole store starts against a preferences file and checks which key the adoption settles
 * on. The table test seals values under chosen keys, starts the store, then compares the status,
 * the derivation count, the keyring entry, the queued event and what became of each stored value.
 * The second test runs two stores on one file and expects them to agree on a single write key.
 * Both lean on the fixture for the file, the clock and the sealing helpers, so the values must be
 * sealed before the start under test.
 */
#include "client/secure_storage/keyring_adoption.h"

#include <gtest/gtest.h>

#include <set>

#include "client/foundation/async/when_all.h"
#include "client/secure_storage/backup_record.h"
#include "client/secure_storage/testing/keyring_fixture.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::KeyringFixture;
using test::KeyringStoreProcess;
using test::kAuthOperations;
using test::kBundle;
using test::kMutations;
using test::kPendingOperation;

// ---- adoption ----------------------------------------------------------------------------------

class KeyringAdoption : public KeyringFixture {};

TEST_F(KeyringAdoption, OutcomesWithDerivationCounts) {
  struct Sealed {
    const char* field;
    const char* under;  // a candidate's label, or "random"
  };
  // One start and its expected results. A sealed field listed in neither resealed nor quarantined
  // must keep its stored text byte for byte.
  struct Row {
    const char* name;
    std::vector<Sealed> sealed;
    const char* outcome;
    std::int64_t derivations;  // in the whole start: the key-encryption key and the machine key, then the search
    const char* pinLabel;
    const char* parity;
    std::vector<std::string> learned;
    std::set<std::string> resealed;
    std::set<std::string> quarantined;
  };
  // A count of 2 means the first candidate settled everything; 7 means 5 search derivations on
  // top. With two past keys, no_host comes first in learned because it opened two fields and
  // localhost_localdomain one. In the none_live row the key that opened the bundle is itself
  // learned and the bundle re-sealed, so the write key is a different one.
  const Row rows[] = {
      {"no proof fields", {}, "created:fresh", 2, "live", "unchecked", {}, {}, {}},
      {"the machine key opens every field",
       {{kBundle, "live"}, {"device_id", "live"}, {"user_id", "live"}},
       "adopted:live", 2, "live", "proven_by_data", {}, {}, {}},
      {"fields under two past keys",
       {{kBundle, "localhost"}, {kAuthOperations, "localhost_localdomain"}, {kMutations, "no_host"}, {"device_id", "no_host"}},
       "adopted:localhost", 7, "localhost", "proven_by_data", {"no_host", "localhost_localdomain"},
       {kAuthOperations, kMutations, "device_id"}, {}},
      {"the first field opens without the hardware id",
       {{kBundle, "none_live"}, {"device_id", "no_host"}},
       "adopted:none_live", 7, "none_live", "proven_by_data", {"none_live", "no_host"}, {kBundle, "device_id"}, {}},
      {"an identity slot no key opens",
       {{kBundle, "live"}, {kPendingOperation, "random"}},
       "adopted:live", 7, "live", "proven_by_data", {}, {}, {kPendingOperation}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The rows share one test body, so each starts from a removed file and a repeated set-up;
    // otherwise values and the entry of the previous row would decide its outcome.
    std::filesystem::remove(file);
    SetUp();
    std::map<std::string, std::string> values, before;
    for (const Sealed& s : row.sealed) {
      values[s.field] = std::string(R"({"storage_version":2,"entries":{},"of":")") + s.field + "\"}";
      sealUnder(s.field, values[s.field], keyOf(s.under));
      // The sealed text as stored before the start, to tell a re-sealed value from an untouched
      // one and to check the raw text in a backup record.
      before[s.field] = *stored(std::string("secure_") + s.field);
    }

    auto p = start();
    SecureStorage& store = *p->store;
    EXPECT_EQ(store.keyringStatus(), row.outcome);
    EXPECT_EQ(store.kdfStats().started, row.derivations);
    ASSERT_TRUE(store.keyringEntry());
    const StorageKeyringEntry& entry = *store.keyringEntry();
    EXPECT_EQ(entry.text("pin_label"), row.pinLabel);
    EXPECT_EQ(entry.text("udid_parity"), row.parity);
    EXPECT_EQ(entry.text("legacy_udid_via"), "smbios");
    EXPECT_EQ(entry.text("src"), test::kCanonicalKind);
    EXPECT_TRUE(entry.reported());
    std::vector<std::string> learned;
    for (const auto& k : store.learnedKeys()) learned.push_back(k.label);
    EXPECT_EQ(learned, row.learned);

    const auto queued = events(store);
    ASSERT_TRUE(queued.count("keyring_adopted"));
    const ordered_json& report = queued.at("keyring_adopted");
    const std::string outcome = row.outcome;
    EXPECT_EQ(report["src"], outcome.substr(outcome.find(':') + 1));
    // The report counts the search alone, so the two derivations of every start are taken off: 7
    // in the row gives 5 here.
    EXPECT_EQ(report["derivations"], row.derivations - 2);
    EXPECT_EQ(report["kr"], "none");
    EXPECT_EQ(report["pin_label"], row.pinLabel);

    for (const Sealed& s : row.sealed) {
      const std::string key = std::string("secure_") + s.field;
      if (row.quarantined.count(s.field)) {
        EXPECT_FALSE(stored(key)) << s.field;
        const ordered_json record = ordered_json::parse(*stored(backupKeyFor(s.field)));
        EXPECT_EQ(record["raw"], before[s.field]);
        EXPECT_EQ(record["reason"], "decrypt_failed");
        EXPECT_EQ(record["mode"], "wrap");
        EXPECT_EQ(record["kid"], *store.keyringKid());
        // Compares with a one-element array, which holds as long as a row quarantines at most one
        // field.
        EXPECT_EQ(queued.at("keyring_adopted")["unopened"], ordered_json::array({s.field}));
        continue;
      }
      EXPECT_EQ(stored(key) != before[s.field], row.resealed.count(s.field) == 1) << s.field;
      // Every value opens under the write key now, re-sealed or not.
      EXPECT_EQ(sealed_value::openWith(*store.writeKey(), *stored(key), key, sealed_value::kV3), values[s.field])
          << s.field;
    }
  }
}

TEST_F(KeyringAdoption, TwoStartsAtOnceEndOnOneWriteKey) {
  // Marked already, so neither start writes before its adoption: the later one's keyring write
  // reloads and finds the entry of the other.
  test::seedPreferences(file, {{"storage_meta_v1_udid_expected", "1"}});
  KeyringStoreProcess alpha(file, clock, "alpha");
  KeyringStoreProcess beta(file, clock, "beta");
  std::vector<QCoro::Task<void>> starts;
  // Both starts are under way before either is awaited, which lets them overlap.
  starts.push_back(alpha.store->ensureInitialized());
  starts.push_back(beta.store->ensureInitialized());
  test::waitFor(whenAll(std::move(starts)));
  std::set<std::string> outcomes{alpha.store->keyringStatus(), beta.store->keyringStatus()};
  // A set, because either store may win. Two creations would collapse into one element and fail
  // the comparison.
  EXPECT_EQ(outcomes, (std::set<std::string>{"created:fresh", "hit"}));
  EXPECT_EQ(alpha.store->writeKey(), beta.store->writeKey());
  EXPECT_EQ(kids(storedPair().first()).size(), 1u);
  test::waitFor(alpha.store->write("user_id", "u-1"));
  // Beta has its own view of the preferences and must reload to see what alpha wrote. Reading it
  // back shows that beta's key opens alpha's value.
  beta.prefs.reload();
  EXPECT_EQ(test::waitFor(beta.store->read("user_id")), "u-1");
}

}  // namespace
}  // namespace kq
