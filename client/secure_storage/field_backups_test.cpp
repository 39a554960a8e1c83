#include "client/secure_storage/field_backups.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <set>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;
using test::ScriptedMachine;
using test::StoreProcess;

constexpr std::int64_t kDay = 86400;

// One process: a store over the shared file with the real backup hook and its start-up passes.
struct BackupProcess {
  BackupProcess(const std::filesystem::path& file, test::FakeClock& clock)
      : process(file, clock, ScriptedMachine::absent()),
        backups(installFieldBackups(*process.store, process.prefs, clock, process.status)) {}
  SecureStorage& store() { return *process.store; }
  StoreProcess process;
  FieldBackups& backups;
};

class SecureStorageBackup : public ::testing::Test {
 protected:
  // A started store whose start-up passes are done.
  std::unique_ptr<BackupProcess> started() {
    auto p = std::make_unique<BackupProcess>(file, clock);
    test::waitFor(p->store().ensureInitialized());
    test::waitFor(p->store().awaitPendingWrite());
    return p;
  }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  std::optional<std::string> stored(const std::string& key) const { return test::storedText(file, key); }
  ordered_json record(const std::string& key) const {
    return decodeBackupRecord(stored(key)).value_or(ordered_json());
  }
  static void put(BackupProcess& p, const std::string& key, const ordered_json& value) {
    ASSERT_TRUE(p.process.prefs.setString(key, value.is_string() ? value.get<std::string>() : value.dump()));
  }
  // Sealed under a key this machine never had.
  static std::string foreign(std::string_view text, std::string_view storeKey) {
    return sealed_value::seal(CryptoService::randomBytes(32), text, storeKey);
  }
  // A record as a backup at `at` would have made it.
  ordered_json freshRecord(BackupProcess& p, const std::string& field, const std::string& raw, std::int64_t at) {
    BackupRecordInput input;
    input.field = field;
    input.raw = raw;
    input.reason = "decrypt_failed";
    input.now = at;
    input.mode = p.store().modeLabel();
    input.hostClass = "bare";
    return buildBackupRecord(std::nullopt, input);
  }
  // Every preferences write renames a new file into place.
  ino_t fileIdentity() const {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_ino;
  }
  static std::set<std::string> queuedEvents(const SecureStorage& store) {
    std::set<std::string> names;
    for (const auto& e : store.readDiagOutbox()) names.insert(e["reason"].get<std::string>());
    return names;
  }

  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
};

// ---- record state × operation ------------------------------------------------------------------

TEST_F(SecureStorageBackup, RecordStateTimesOperation) {
  enum Op { readBack, sameCopyAgain, otherCopy, expiry };
  struct Row {
    const char* state;
    std::vector<std::string> drop;  // fields removed from a live record
    ordered_json add;               // fields added to it
    bool restores, counts, replaces, expires;
    std::int64_t age = 0;  // seconds since the copy was made
  };
  const std::int64_t t = now();
  const Row rows[] = {
      {"live", {}, ordered_json::object(), true, true, true, true},
      // Past 30 days the same text again is a new copy, not a count.
      {"aged", {}, ordered_json::object(), true, false, true, true, kBackupMaxAgeSeconds},
      {"superseded", {}, {{"superseded_at", t}}, false, false, false, true},
      {"reset", {}, {{"reset_at", t}, {"superseded_at", t}}, false, false, false, true},
      {"spent", {"raw", "tried"}, {{"restored_at", t}, {"restored_via", "primary"}}, false, false, false, false},
      {"expired", {"raw", "tried"}, {{"expired_at", t}}, false, false, false, false},
  };
  auto p = started();
  const std::string field = "auth_api_token";
  const std::string storeKey = "secure_auth_api_token";
  const std::string backupKey = "storage_unreadable_v1_auth_api_token";
  const std::string raw = p->store().seal("token-1", storeKey);
  const std::string rawHash = sha256Hex(raw);
  for (const Row& row : rows) {
    for (const Op op : {readBack, sameCopyAgain, otherCopy, expiry}) {
      const std::string name = std::string(row.state) + " op=" + std::to_string(op);
      ordered_json seed = freshRecord(*p, field, raw, now() - row.age);
      for (const auto& f : row.drop) seed.erase(f);
      for (auto it = row.add.begin(); it != row.add.end(); ++it) seed[it.key()] = it.value();
      put(*p, backupKey, seed);
      p->process.prefs.remove(storeKey);
      switch (op) {
        case readBack: {
          const auto value = test::waitFor(p->store().read(field));
          const ordered_json after = record(backupKey);
          EXPECT_EQ(value.has_value(), row.restores) << name;
          if (row.restores) {
            EXPECT_EQ(*value, "token-1") << name;
            EXPECT_TRUE(stored(storeKey)->starts_with("ENCv3:")) << name;
            EXPECT_FALSE(after.contains("raw") || after.contains("tried")) << name;
            EXPECT_EQ(after["restored_via"], "primary") << name;
            EXPECT_EQ(after["count"], 1) << name;
          } else {
            EXPECT_EQ(after, seed) << name;
            EXPECT_FALSE(stored(storeKey)) << name;
          }
          break;
        }
        case sameCopyAgain:
        case otherCopy: {
          const std::string copy = op == sameCopyAgain ? raw : foreign("token-2", storeKey);
          put(*p, storeKey, copy);
          EXPECT_TRUE(test::waitFor(p->store().backupStateValue(field, "decrypt_failed"))) << name;
          const ordered_json after = record(backupKey);
          EXPECT_EQ(after["count"], 2) << name;
          EXPECT_FALSE(stored(storeKey)) << name;
          const bool counted = op == sameCopyAgain && row.counts;
          EXPECT_EQ(after.contains("last_raw_sha256"), counted) << name;
          EXPECT_EQ(after["raw"], counted ? raw : copy) << name;
          EXPECT_EQ(after.contains("superseded_at") || after.contains("reset_at") || after.contains("expired_at"),
                    counted && seed.contains("superseded_at"))
              << name;
          EXPECT_EQ(after.contains("replaced_raw_sha256"), row.replaces && (op == otherCopy || !row.counts)) << name;
          if (after.contains("replaced_raw_sha256")) {
            EXPECT_EQ(after["replaced_raw_sha256"], rawHash) << name;
          }
          break;
        }
        case expiry: {
          clock.advance(std::chrono::seconds(kBackupMaxAgeSeconds));
          test::waitFor(p->store().expireBackups());
          const ordered_json after = record(backupKey);
          EXPECT_EQ(after.contains("expired_at") && !after.contains("raw"), row.expires || seed.contains("expired_at"))
              << name;
          if (!row.expires) {
            EXPECT_EQ(after, seed) << name;
          }
          break;
        }
      }
    }
  }
}

// ---- recovery ----------------------------------------------------------------------------------

TEST_F(SecureStorageBackup, StartupPassRestoresMissingValuesButNeverTheKeptOnes) {
  std::string tokenCopy, deviceCopy, journalCopy;
  {
    auto first = started();
    tokenCopy = first->store().seal("token-1", "secure_auth_api_token");
    deviceCopy = first->store().seal("device-1", "secure_device_id");
    journalCopy = first->store().seal("journal-key", "secure_security_error_journal_key");
    put(*first, "storage_unreadable_v1_auth_api_token", freshRecord(*first, "auth_api_token", tokenCopy, now()));
    put(*first, "storage_unreadable_v1_device_id", freshRecord(*first, "device_id", deviceCopy, now()));
    put(*first, "storage_unreadable_v1_security_error_journal_key",
        freshRecord(*first, "security_error_journal_key", journalCopy, now()));
  }
  auto second = started();  // the next process: its start-up pass restores
  ASSERT_TRUE(stored("secure_auth_api_token"));
  EXPECT_EQ(record("storage_unreadable_v1_auth_api_token")["restored_via"], "primary");
  EXPECT_EQ(second->process.status.warningCount("state_restore[auth_api_token]=primary"), 1);
  EXPECT_TRUE(queuedEvents(second->store()).count("state_restored"));
  EXPECT_EQ(test::waitFor(second->store().read("auth_api_token")), "token-1");
  // The device id and the journal keys come back only through their owners.
  EXPECT_FALSE(stored("secure_device_id"));
  EXPECT_FALSE(stored("secure_security_error_journal_key"));
  EXPECT_EQ(record("storage_unreadable_v1_device_id")["raw"], deviceCopy);
  EXPECT_EQ(record("storage_unreadable_v1_security_error_journal_key")["raw"], journalCopy);
  EXPECT_FALSE(test::waitFor(second->store().read("device_id")));
}

TEST_F(SecureStorageBackup, CopyThatNoKeyOpensIsTriedOnceAndKept) {
  const std::string backupKey = "storage_unreadable_v1_user_id";
  const std::string copy = foreign("42", "secure_user_id");
  {
    auto p = started();
    put(*p, backupKey, freshRecord(*p, "user_id", copy, now()));
    EXPECT_FALSE(test::waitFor(p->store().read("user_id")));
    const ordered_json once = record(backupKey);
    ASSERT_EQ(once["tried"].size(), 1u);
    EXPECT_EQ(once["tried"][0].get<std::string>().size(), 8u);
    EXPECT_FALSE(test::waitFor(p->store().read("user_id")));
    EXPECT_EQ(record(backupKey), once);  // the failed-tag set: not tried again in this process
    const auto entries = parseBackupRecord(once);
    std::vector<BackupKeyCandidate> candidates = test::waitFor(WriteKeyCandidates(p->store()).candidates(false));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_FALSE(p->backups.shouldOfferRestore("user_id", entries.front(), candidates.front()));
  }
  auto next = started();  // its start-up pass finds the tag in the record and skips the key
  EXPECT_EQ(record(backupKey)["tried"].size(), 1u);
  EXPECT_EQ(record(backupKey)["raw"], copy);
  EXPECT_FALSE(stored("secure_user_id"));
}

TEST_F(SecureStorageBackup, ValueWrittenWhileRestoreWaitsForTheLockWins) {
  auto p = started();
  const std::string backupKey = "storage_unreadable_v1_auth_api_token";
  const ordered_json seed = freshRecord(*p, "auth_api_token", p->store().seal("old", "secure_auth_api_token"), now());
  put(*p, backupKey, seed);
  auto guard = test::waitFor(p->store().lock().lock());
  auto reading = p->backups.recoverFieldFromBackup("auth_api_token", false);  // opens, then waits for the lock
  const std::string newer = p->store().seal("new", "secure_auth_api_token");
  put(*p, "secure_auth_api_token", newer);  // another writer, meanwhile
  guard.unlock();
  EXPECT_FALSE(test::waitFor(std::move(reading)));
  EXPECT_EQ(stored("secure_auth_api_token"), newer);
  EXPECT_EQ(record(backupKey), seed);
}

// Machine-input candidates that must be derived; none of them opens anything.
class DerivedCandidates final : public BackupKeySource {
 public:
  QCoro::Task<std::vector<BackupKeyCandidate>> candidates(bool) override {
    std::vector<BackupKeyCandidate> out;
    for (int i = 0; i < 8; ++i) {
      BackupKeyCandidate c;
      c.label = "variant_" + std::to_string(i);
      c.machineParts = {"variant", std::to_string(i)};
      c.identity = "p:variant:" + std::to_string(i);
      c.budgeted = true;
      c.quick = i == 7;
      out.push_back(std::move(c));
    }
    co_return out;
  }
  QCoro::Task<std::optional<LegacyBackupKey>> legacyV2Key(bool) override { co_return std::nullopt; }
  std::optional<Bytes> legacyV1Key() override { return std::nullopt; }
};

TEST_F(SecureStorageBackup, DerivationsStayWithinTheRestoreBudget) {
  StoreProcess p(file, clock, ScriptedMachine::absent());
  auto hook = std::make_unique<FieldBackups>(*p.store, p.prefs, clock, p.status, std::make_unique<DerivedCandidates>());
  FieldBackups& backups = *hook;
  p.store->setFieldBackupHook(std::move(hook));
  test::waitFor(p.store->ensureInitialized());
  const auto derivations = [&] { return p.store->kdfStats().started; };
  const std::int64_t atStart = derivations();
  const std::string copy = foreign(R"(["a"])", "secure_user_subscriptions");
  ASSERT_TRUE(p.prefs.setString("storage_unreadable_v1_user_subscriptions",
                                ordered_json{{"raw", copy}, {"quarantined_at", now()}}.dump()));
  // Listing derives nothing; an ordinary read derives only the quick candidate.
  EXPECT_TRUE(test::waitFor(p.store->listRestorableBackups("user_subscriptions")).empty());
  EXPECT_EQ(derivations(), atStart);
  ASSERT_TRUE(p.prefs.setString("storage_unreadable_v1_user_id",
                                ordered_json{{"raw", foreign("7", "secure_user_id")}, {"quarantined_at", now()}}.dump()));
  EXPECT_FALSE(test::waitFor(p.store->read("user_id")));
  EXPECT_EQ(derivations(), atStart + 1);
  // The start-up pass pays one unit per new derivation of a budgeted candidate, 6 in all.
  test::waitFor(backups.runRecoveryPass());
  EXPECT_EQ(backups.restoreBudget(), 0);
  EXPECT_EQ(derivations(), atStart + 1 + 6);
  EXPECT_EQ(record("storage_unreadable_v1_user_subscriptions")["tried"].size(), 7u);
  EXPECT_EQ(record("storage_unreadable_v1_user_subscriptions")["raw"], copy);
  test::waitFor(backups.runRecoveryPass());
  EXPECT_EQ(derivations(), atStart + 1 + 6);
}

// The slot probe names a bundle that only a backup holds: pending while a key the read could not
// derive yet is left, unopenable once every key was tried or when no key of today can open its form.
TEST_F(SecureStorageBackup, SlotProbeKeepsABackupPendingWhileAKeyIsLeft) {
  StoreProcess p(file, clock, ScriptedMachine::absent());
  auto hook = std::make_unique<FieldBackups>(*p.store, p.prefs, clock, p.status, std::make_unique<DerivedCandidates>());
  FieldBackups& backups = *hook;
  p.store->setFieldBackupHook(std::move(hook));
  p.store->setIdentityBackups(&backups);
  test::waitFor(p.store->ensureInitialized());
  const std::string bundle = "security_client_identity_key_bundle";
  ordered_json allTried = ordered_json::array();
  for (int i = 0; i < 8; ++i) allTried.push_back(*p.store->restoreTag("p:variant:" + std::to_string(i)));
  const std::string copy = foreign(R"({"version":1})", "secure_" + bundle);
  struct Row {
    const char* name;
    ordered_json record;
    IdentitySlotState expected;
  };
  for (const Row& row : {
           Row{"keys left", {{"version", 1}, {"raw", copy}}, IdentitySlotState::pending},
           Row{"every key tried", {{"version", 1}, {"raw", copy}, {"tried", allTried}}, IdentitySlotState::unopenable},
           Row{"older form", {{"version", 1}, {"raw", "ENCv2:AAAA"}}, IdentitySlotState::unopenable},
           Row{"reset", {{"version", 1}, {"raw", copy}, {"reset_at", 1}}, IdentitySlotState::absent},
       }) {
    ASSERT_TRUE(p.prefs.setString("identity_quarantine_v1_" + bundle, row.record.dump()));
    EXPECT_EQ(test::waitFor(p.store->probeIdentitySlotsOnce()).bundle, row.expected) << row.name;
    EXPECT_FALSE(stored("secure_" + bundle)) << row.name;
  }
}

// ---- backups on the write path and of state values ---------------------------------------------

TEST_F(SecureStorageBackup, OverwriteKeepsOnlyUnreadableValues) {
  enum Kind { absent, readable, unreadable, plain, number };
  struct Row {
    Kind kind;
    bool backedUp;
  };
  auto p = started();
  const std::string storeKey = "secure_auth_api_token";
  const std::string backupKey = "storage_unreadable_v1_auth_api_token";
  const std::string archiveKey = "storage_field_recovery_v1_" + sha256Hex(storeKey);
  for (const Row& row : {Row{absent, false}, Row{readable, false}, Row{unreadable, true}, Row{plain, false},
                         Row{number, false}}) {
    const std::string name = "kind=" + std::to_string(row.kind);
    p->process.prefs.remove(backupKey);
    p->process.prefs.remove(storeKey);
    std::string old;
    if (row.kind == readable) old = p->store().seal("old", storeKey);
    if (row.kind == unreadable) old = foreign("old", storeKey);
    if (row.kind == plain) old = "plain text";
    if (!old.empty()) put(*p, storeKey, old);
    if (row.kind == number) {
      ASSERT_TRUE(p->process.prefs.setInt(storeKey, 7));
    }
    test::waitFor(p->store().write("auth_api_token", "new"));
    EXPECT_EQ(test::waitFor(p->store().read("auth_api_token")), "new") << name;
    const ordered_json after = record(backupKey);
    EXPECT_EQ(after.is_object(), row.backedUp) << name;
    if (row.backedUp) {
      EXPECT_EQ(after["raw"], old) << name;
      EXPECT_EQ(after["reason"], "overwritten_unreadable") << name;
      EXPECT_EQ(after["raw_format"], "ENCv3") << name;
      EXPECT_TRUE(after.contains("superseded_at")) << name;  // born superseded: never restored by itself
    }
    if (row.kind == number) {
      const auto archived = stored(archiveKey);
      ASSERT_TRUE(archived) << name;
      EXPECT_EQ(p->store().openWithWriteKey(*archived, archiveKey), R"({"key":"secure_auth_api_token","value":7})");
    }
  }
  // A journal key that no longer opened was reminted: said so once, the old one kept.
  put(*p, "secure_security_error_journal_key", foreign("old key", "secure_security_error_journal_key"));
  test::waitFor(p->store().write("security_error_journal_key", "new key"));
  EXPECT_TRUE(queuedEvents(p->store()).count("journal_key_reminted"));
  EXPECT_TRUE(record("storage_unreadable_v1_security_error_journal_key").contains("raw"));
}

TEST_F(SecureStorageBackup, StateValueBackup) {
  auto p = started();
  for (const char* key : {"airport_config", "security_client_identity_key_bundle", "settings_theme"}) {
    EXPECT_THROW(test::waitFor(p->store().backupStateValue(key, "decrypt_failed")), ArgumentError);
  }
  EXPECT_FALSE(test::waitFor(p->store().backupStateValue("device_id_provisional", "decrypt_failed")));
  const std::string copy = foreign("provisional", "secure_device_id_provisional");
  put(*p, "secure_device_id_provisional", copy);
  EXPECT_TRUE(test::waitFor(p->store().backupUnreadableValue("device_id_provisional", "decrypt_failed")));
  EXPECT_FALSE(stored("secure_device_id_provisional"));
  const ordered_json after = record("storage_unreadable_v1_device_id_provisional");
  EXPECT_EQ(after["raw"], copy);
  EXPECT_EQ(after["raw_sha256"], sha256Hex(copy));
  EXPECT_EQ(after["raw_length"], copy.size());
  EXPECT_EQ(after["mode"], "legacy_absent");
  EXPECT_EQ(after["kid"], "-");
  EXPECT_EQ(after["host_class"], "bare");
  EXPECT_EQ(p->process.status.warningCount("backup[device_id_provisional]=decrypt_failed"), 1);
  EXPECT_TRUE(queuedEvents(p->store()).count("state_backup"));
  // A value changed under the caller's feet is not copied.
  EXPECT_EQ(test::waitFor(p->backups.backupField("device_id_provisional", "something else", "decrypt_failed", true, {})),
            BackupWrite::changed);
}

TEST_F(SecureStorageBackup, ExtraCopiesOfMergedFields) {
  const auto add = [](std::optional<ordered_json> existing, const std::string& field, const std::string& raw) {
    BackupRecordInput input;
    input.field = field;
    input.raw = raw;
    input.reason = "decrypt_failed";
    input.now = 1000;
    return buildBackupRecord(existing, input);
  };
  struct Row {
    const char* field;
    std::vector<std::size_t> sizes;  // raw lengths: the primary, then one copy per backup
    std::size_t extrasKept;
    std::optional<std::string> warning;
  };
  const Row rows[] = {
      {"user_subscriptions", {10, 11, 12, 13, 14}, 3, std::nullopt},             // a 4th extra drops the oldest
      {"user_subscriptions", {10, 100000, 100001}, 1, std::nullopt},            // past 196,608 characters
      {"security_client_mutation_operations", {10, 11, 12}, 2, std::nullopt},
      {"payment_plan_order_submission_fences", std::vector<std::size_t>(18, 5), 17, "copies"},
      {"payment_plan_order_submission_fences", {600000, 600001}, 1, "bytes"},
  };
  for (const Row& row : rows) {
    std::optional<ordered_json> record;
    std::vector<std::string> raws;
    for (std::size_t i = 0; i < row.sizes.size(); ++i) {
      std::string raw(row.sizes[i], 'a');
      raw.back() = static_cast<char>('A' + i % 26);
      raw += std::to_string(i);
      raws.push_back(raw);
      record = add(record, row.field, raw);
    }
    const std::string name = std::string(row.field) + " copies=" + std::to_string(row.sizes.size());
    EXPECT_EQ((*record)["count"], row.sizes.size()) << name;
    EXPECT_EQ((*record)["raw"], raws.front()) << name;
    ASSERT_EQ((*record)["more"].size(), row.extrasKept) << name;
    EXPECT_EQ((*record)["more"].back()["raw"], raws.back()) << name;  // the newest stays
    EXPECT_EQ(backupSizeWarning(*record), row.warning) << name;
    // The same text again only counts.
    const ordered_json again = add(record, row.field, raws.back());
    EXPECT_EQ(again["more"], (*record)["more"]) << name;
    EXPECT_EQ(again["count"], row.sizes.size() + 1) << name;
  }
  // Superseded merge fields keep collecting; a reset one starts afresh.
  ordered_json superseded = add(std::nullopt, "user_subscriptions", "one");
  superseded["superseded_at"] = 5;
  EXPECT_EQ(add(superseded, "user_subscriptions", "two")["more"].size(), 1u);
  superseded["reset_at"] = 5;
  const ordered_json fresh = add(superseded, "user_subscriptions", "two");
  EXPECT_EQ(fresh["raw"], "two");
  EXPECT_FALSE(fresh.contains("reset_at") || fresh.contains("more") || fresh.contains("replaced_raw_sha256"));
  EXPECT_EQ(fresh["count"], 2);
}

TEST_F(SecureStorageBackup, FenceCopiesWarnWhenLargeAndNeverExpire) {
  auto p = started();
  const std::string storeKey = "secure_payment_plan_order_submission_fences";
  for (int i = 0; i < 18; ++i) {
    put(*p, storeKey, foreign("fence " + std::to_string(i), storeKey));
    ASSERT_TRUE(test::waitFor(p->store().backupStateValue("payment_plan_order_submission_fences", "decrypt_failed")));
  }
  EXPECT_EQ(record("storage_unreadable_v1_payment_plan_order_submission_fences")["more"].size(), 17u);
  EXPECT_EQ(p->process.status.warningCount("backup_large[payment_plan_order_submission_fences]=copies"), 1);
  const ordered_json before = record("storage_unreadable_v1_payment_plan_order_submission_fences");
  clock.advance(std::chrono::seconds(40 * kDay));
  test::waitFor(p->store().expireBackups());
  EXPECT_EQ(record("storage_unreadable_v1_payment_plan_order_submission_fences"), before);
}

TEST_F(SecureStorageBackup, ExpiryDropsOnlyCopiesOlderThanThirtyDays) {
  auto p = started();
  const std::int64_t t = now();
  ordered_json quarantined = freshRecord(*p, "security_client_mutation_operations", "ENCv3:old", t - 31 * kDay);
  quarantined["more"] = ordered_json::array(
      {{{"raw", "ENCv3:older"}, {"raw_sha256", sha256Hex("ENCv3:older")}, {"quarantined_at", t - 40 * kDay}},
       {{"raw", "ENCv3:recent"}, {"raw_sha256", sha256Hex("ENCv3:recent")}, {"quarantined_at", t - kDay}},
       "junk"});
  ordered_json recent = freshRecord(*p, "user_id", "ENCv3:recent", t - 29 * kDay);
  put(*p, "identity_quarantine_v1_security_client_mutation_operations", quarantined);
  put(*p, "storage_unreadable_v1_user_id", recent);
  test::waitFor(p->store().expireBackups());
  const ordered_json after = record("identity_quarantine_v1_security_client_mutation_operations");
  EXPECT_FALSE(after.contains("raw") || after.contains("tried"));
  EXPECT_EQ(after["expired_at"], t);
  ASSERT_EQ(after["more"].size(), 2u);
  EXPECT_EQ(after["more"][0]["raw"], "ENCv3:recent");
  EXPECT_EQ(after["more"][1], "junk");  // not a copy: nobody reads it, nobody drops it here
  EXPECT_EQ(record("storage_unreadable_v1_user_id"), recent);
}

TEST_F(SecureStorageBackup, DamagedRecordsAreIgnoredAndKept) {
  const char* damaged[] = {
      "not json {",
      "[1,2,3]",
      R"({"raw":5,"more":[1,"x",{"raw":7},{"no":"raw"}]})",
      R"({"raw":null,"quarantined_at":"long ago","more":"x","settled":[1]})",
  };
  auto p = started();
  for (const char* text : damaged) {
    for (const char* field : {"auth_api_token", "user_subscriptions"}) {
      const std::string backupKey = std::string("storage_unreadable_v1_") + field;
      put(*p, backupKey, std::string(text));
      EXPECT_FALSE(test::waitFor(p->store().read(field))) << text;
      test::waitFor(p->store().runRecoveryPass());
      clock.advance(std::chrono::seconds(40 * kDay));
      test::waitFor(p->store().expireBackups());
      EXPECT_TRUE(test::waitFor(p->store().listRestorableBackups(field)).empty()) << text;
      if (std::string(field) == "user_subscriptions") {
        EXPECT_FALSE(test::waitFor(p->store().settleOwnerMergedValue(field, "id:1", 10))) << text;
        const SettleView view = test::waitFor(p->store().readSettledMarkers(field));
        EXPECT_TRUE(view.settled.empty()) << text;
      }
      EXPECT_EQ(stored(backupKey), text) << field << " " << text;
      EXPECT_TRUE(parseBackupRecord(decodeBackupRecord(std::string(text)).value_or(ordered_json())).empty());
      test::waitFor(p->store().write(field, "fresh"));  // the write path's supersede steps over it
      EXPECT_EQ(test::waitFor(p->store().read(field)), "fresh") << text;
      p->process.prefs.remove(std::string("secure_") + field);
    }
  }
}

// ---- owner-merged values -----------------------------------------------------------------------

TEST_F(SecureStorageBackup, OwnerMergedCopiesListAndRestoreOnce) {
  auto p = started();
  const std::string storeKey = "secure_user_subscriptions";
  const std::string backupKey = "storage_unreadable_v1_user_subscriptions";
  ordered_json seed = freshRecord(*p, "user_subscriptions", p->store().seal(R"(["a"])", storeKey), now());
  const std::string lost = foreign(R"(["lost"])", storeKey);
  const std::string second = p->store().seal(R"(["b"])", storeKey);
  seed["more"] = ordered_json::array({{{"raw", lost}, {"raw_sha256", sha256Hex(lost)}},
                                      {{"raw", second}, {"raw_sha256", sha256Hex(second)}}});
  seed["superseded_at"] = now();  // superseded records stay listable
  seed["settled"] = {{std::string(32, 'a'), 5}};
  put(*p, backupKey, seed);
  auto listed = test::waitFor(p->store().listRestorableBackups("user_subscriptions"));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].text, R"(["a"])");
  EXPECT_EQ(listed[1].text, R"(["b"])");
  EXPECT_TRUE(test::waitFor(listed[0].restore()));
  EXPECT_TRUE(test::waitFor(listed[0].restore()));  // already gone
  EXPECT_EQ(p->process.status.warningCount("state_restore[user_subscriptions]=primary"), 1);
  ordered_json after = record(backupKey);
  EXPECT_FALSE(after.contains("raw"));
  EXPECT_EQ(after["restored_via"], "primary");
  EXPECT_TRUE(after.contains("settled"));  // copies are left: the marks still guard them
  EXPECT_FALSE(stored(storeKey));          // the owner merges; nothing is written into the field
  EXPECT_TRUE(test::waitFor(listed[1].restore()));
  after = record(backupKey);
  ASSERT_EQ(after["more"].size(), 1u);
  EXPECT_EQ(after["more"][0]["raw"], lost);  // a copy that does not open stays
  // Consuming the last copy drops the marks.
  after["more"] = ordered_json::array({{{"raw", second}}});
  put(*p, backupKey, after);
  listed = test::waitFor(p->store().listRestorableBackups("user_subscriptions"));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(test::waitFor(listed[0].restore()));
  EXPECT_FALSE(record(backupKey).contains("more"));
  EXPECT_FALSE(record(backupKey).contains("settled"));
  // A reset record lists nothing, even when a key would open it.
  seed["reset_at"] = now();
  put(*p, backupKey, seed);
  EXPECT_TRUE(test::waitFor(p->store().listRestorableBackups("user_subscriptions")).empty());
}

TEST_F(SecureStorageBackup, SettleMarks) {
  auto p = started();
  const std::string field = "payment_plan_order_submission_fences";
  const std::string backupKey = "storage_unreadable_v1_" + field;
  EXPECT_THROW(test::waitFor(p->store().settleOwnerMergedValue("auth_api_token", "x", 1)), ArgumentError);
  // Without copies there is nothing to guard.
  ordered_json spent = freshRecord(*p, field, "ENCv3:x", now());
  spent.erase("raw");
  put(*p, backupKey, spent);
  EXPECT_FALSE(test::waitFor(p->store().settleOwnerMergedValue(field, "fence:1", 100)));
  EXPECT_EQ(record(backupKey), spent);

  put(*p, backupKey, freshRecord(*p, field, "ENCv3:x", now()));
  ASSERT_TRUE(test::waitFor(p->store().settleOwnerMergedValue(field, "fence:1", 100)));
  const ordered_json first = record(backupKey);
  ASSERT_EQ(first["settled"].size(), 1u);
  const std::string tag = first["settled"].begin().key();
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_EQ(first["settled_by"][tag].get<std::string>().size(), 32u);
  for (const std::int64_t same : {100, 50}) {
    const ino_t before = fileIdentity();
    EXPECT_TRUE(test::waitFor(p->store().settleOwnerMergedValue(field, "fence:1", same)));
    EXPECT_EQ(fileIdentity(), before) << same;  // nothing written
    EXPECT_EQ(record(backupKey), first) << same;
  }
  EXPECT_TRUE(test::waitFor(p->store().settleOwnerMergedValue(field, "fence:1", 150)));
  EXPECT_EQ(record(backupKey)["settled"][tag], 150);

  SettleView view = test::waitFor(p->store().readSettledMarkers(field));
  EXPECT_EQ(view.tagsFor("fence:1"), std::vector<std::string>{tag});
  EXPECT_EQ(view.settled.at(tag), 150);
  EXPECT_FALSE(view.lost);
  EXPECT_EQ(view.lostCount, 0);

  // 256 newer marks push the oldest out; its time becomes the lost watermark.
  for (int i = 0; i < 256; ++i)
    ASSERT_TRUE(test::waitFor(p->store().settleOwnerMergedValue(field, "fence:n" + std::to_string(i), 1000 + i)));
  ordered_json full = record(backupKey);
  EXPECT_EQ(full["settled"].size(), 256u);
  EXPECT_FALSE(full["settled"].contains(tag));
  EXPECT_EQ(full["settled_lost"], 150);

  // A mark made under a key no longer at hand counts as lost up to its time.
  full["settled"][std::string(32, 'f')] = 5000;
  full["settled_by"][std::string(32, 'f')] = std::string(32, 'e');
  put(*p, backupKey, full);
  view = test::waitFor(p->store().readSettledMarkers(field));
  EXPECT_EQ(view.lost, 5000);
  EXPECT_EQ(view.lostCount, 2);
  // The older single-text form: "*" names no key, so every mark counts as lost.
  full["settled_by"] = "*";
  put(*p, backupKey, full);
  view = test::waitFor(p->store().readSettledMarkers(field));
  EXPECT_EQ(view.lostCount, 1 + 257);
}

TEST_F(SecureStorageBackup, RecordsOfAnotherKeyStayUntilTheirKeyReturns) {
  // A copy made under one install salt, read by a process whose salt was reminted: not listed,
  // not restored, not lost; the settle marks of the old key count as lost.
  std::string copy;
  {
    auto first = started();
    copy = first->store().seal(R"(["a"])", "secure_user_subscriptions");
    put(*first, "storage_unreadable_v1_user_subscriptions", freshRecord(*first, "user_subscriptions", copy, now()));
    ASSERT_TRUE(test::waitFor(first->store().settleOwnerMergedValue("user_subscriptions", "id:1", 100)));
  }
  {
    PreferencesStore prefs(file);
    prefs.load();
    prefs.remove("secure_install_salt_v2");
    prefs.remove("storage_salt_mirror_v1");
    prefs.remove("storage_salt_recovery_v1");
  }
  auto second = started();
  EXPECT_TRUE(test::waitFor(second->store().listRestorableBackups("user_subscriptions")).empty());
  const SettleView view = test::waitFor(second->store().readSettledMarkers("user_subscriptions"));
  EXPECT_EQ(view.lost, 100);
  EXPECT_EQ(view.lostCount, 1);
  EXPECT_EQ(record("storage_unreadable_v1_user_subscriptions")["raw"], copy);
}

}  // namespace
}  // namespace kq
