// The store's markers and identity slots over real preference files: every change is checked on
// disk, as the next process would read it.
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::ScriptedMachine;
using test::StoreProcess;
using namespace std::chrono_literals;

constexpr const char* kMarkerBundle = "security_client_identity_key_bundle";
constexpr const char* kMarkerPending = "security_client_identity_pending_operation";
constexpr const char* kMarkerAuth = "security_client_identity_auth_operations";
constexpr const char* kMarkerMutations = "security_client_mutation_operations";
constexpr const char* kMemo = "storage_meta_v1_unreadable";
constexpr const char* kLogoutMarker = "storage_meta_v1_logout_revocation_pending";
constexpr std::int64_t kStart = 1'700'000'000;

const std::string kMarkerPair = R"(["AIRPORT_0123456789AB","dev-1"])";

ordered_json bundleDoc() {
  return {{"storage_version", 2},
          {"entries", {{kMarkerPair, {{"airport", "AIRPORT_0123456789AB"}, {"device", "dev-1"}, {"key_id", "k1"}}}}}};
}

ordered_json authEntry(const char* action) {
  return {{"id", "op-1"}, {"key_id", "k1"}, {"airport", "A"}, {"device", "d"}, {"action", action},
          {"session", "tok-secret-7731"}};
}

ordered_json mutationJournal(ordered_json operations) {
  return {{"storage_version", 2},
          {"entries",
           {{kMarkerPair, {{"airport", "AIRPORT_0123456789AB"}, {"device", "dev-1"}, {"operations", std::move(operations)}}}}}};
}

class SecureStorageMarkers : public ::testing::Test {
 public:
  void SetUp() override {
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
    open();
  }
  void open() {
    p = std::make_unique<StoreProcess>(file, clock, ScriptedMachine::absent());
    installFieldBackups(*p->store, p->prefs, clock, p->status);
    p->store->setIdentityJournalSink([this](std::string tag, std::string message) {
      journal.push_back(tag + " " + message);
    });
    test::waitFor(p->store->ensureInitialized());
  }
  SecureStorage& store() const { return *p->store; }
  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  }
  std::string sealSlot(const std::string& slot, const ordered_json& doc) {
    return store().seal(doc.dump(), "secure_" + slot);
  }
  std::optional<std::string> stored(const std::string& key) const { return test::storedText(file, key); }
  std::optional<ordered_json> storedJson(const std::string& key) const {
    auto text = stored(key);
    if (!text) return std::nullopt;
    return ordered_json::parse(*text);
  }
  std::optional<ordered_json> record(const std::string& slot) const {
    return storedJson("identity_quarantine_v1_" + slot);
  }
  // The slot as the next process opens it.
  std::optional<ordered_json> openedOnDisk(const std::string& slot) {
    auto text = stored("secure_" + slot);
    if (!text) return std::nullopt;
    auto key = test::waitFor(store().machineKey());
    auto plain = sealed_value::openWith(key, *text, "secure_" + slot, sealed_value::kV3);
    if (!plain) return std::nullopt;
    return ordered_json::parse(*plain);
  }
  bool queued(const std::string& event) const {
    for (const auto& e : store().readDiagOutbox())
      if (e["reason"] == event) return true;
    return false;
  }

  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  std::unique_ptr<StoreProcess> p;
  std::vector<std::string> journal;
};

class SecureStorageIdentitySlots : public SecureStorageMarkers {};

QuarantineOptions resetOptions() {
  QuarantineOptions options;
  options.keepHistory = false;
  options.reset = true;
  return options;
}

// ---- rescue memo -------------------------------------------------------------------------------

TEST_F(SecureStorageMarkers, RescueMemoPruneAfterStart) {
  const ordered_json memo{{"secure_a", {{"sha", "s"}, {"tried", {"t"}}, {"at", "yesterday"}}},
                          {"secure_b", {{"sha", "s"}, {"tried", {"t"}}, {"at", kStart - 2'592'000}}},
                          {"secure_c", {{"sha", "s"}, {"tried", {"t"}}, {"at", kStart - 10}}},
                          {"secure_d", 5}};
  test::seedPreferences(file, {{kMemo, memo.dump()}});
  open();  // the memo as a new process finds it
  test::waitFor(store().pruneRescueMemo());
  EXPECT_EQ(storedJson(kMemo), (ordered_json{{"secure_c", memo["secure_c"]}}));
  clock.advance(20s);
  test::waitFor(store().pruneRescueMemo());
  EXPECT_EQ(storedJson(kMemo), (ordered_json{{"secure_c", memo["secure_c"]}}));
  clock.advance(std::chrono::seconds(2'592'000));
  test::waitFor(store().pruneRescueMemo());
  EXPECT_FALSE(stored(kMemo));  // nothing left: the marker goes

  // The production wiring runs the prune after start-up, after the backups' passes; a failed
  // expiry pass skips it.
  struct Row {
    const char* name;
    bool expiryFails;
    bool memoLeft;
  };
  for (const Row& row : {Row{"after the backups", false, false}, Row{"expiry failed", true, true}}) {
    test::seedPreferences(file, {{kMemo, memo.dump()}});
    p.reset();
    p = std::make_unique<StoreProcess>(file, clock, ScriptedMachine::absent());
    std::vector<std::string> ran;
    if (row.expiryFails) {
      p->store->addPostInitTask("backup_expiry", []() -> QCoro::Task<void> {
        throw StateError("backup expiry failed");
        co_return;
      });
    } else {
      installFieldBackups(*p->store, p->prefs, clock, p->status);
    }
    wireStorageMarkers(*p->store);
    p->store->addPostInitTask("probe", [&ran]() -> QCoro::Task<void> {
      ran.push_back("probe");
      co_return;
    }, "prune_rescue_memo");
    test::waitFor(p->store->ensureInitialized());
    test::waitFor(p->store->awaitPendingWrite());
    EXPECT_EQ(stored(kMemo).has_value(), row.memoLeft) << row.name;
    EXPECT_EQ(ran.size(), row.memoLeft ? 0u : 1u) << row.name;  // skips pass on to what follows
  }
}

// ---- logout revocation marker ------------------------------------------------------------------

TEST_F(SecureStorageMarkers, LogoutMarkerFollowsTheJournal) {
  const ordered_json logout{{"scope1", authEntry("auth.logout")}};
  test::waitFor(store().syncLogoutRevocationMarker(logout));
  EXPECT_EQ(storedJson(kLogoutMarker), (ordered_json{{"since", kStart}}));
  clock.advance(60s);
  test::waitFor(store().syncLogoutRevocationMarker(logout));
  EXPECT_EQ(storedJson(kLogoutMarker), (ordered_json{{"since", kStart}}));  // the first pending logout's time
  test::waitFor(store().syncLogoutRevocationMarker(ordered_json{{"scope1", authEntry("auth.login")}}));
  EXPECT_FALSE(stored(kLogoutMarker));

  std::string error;
  try {
    const test::FileSizeCap cap(64);
    test::waitFor(store().syncLogoutRevocationMarker(logout));
  } catch (const StateError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "logout pending marker commit failed");
  EXPECT_FALSE(stored(kLogoutMarker));
  EXPECT_TRUE(store().identityReloadSet().empty());  // the reload after the failure worked
}

// ---- identity slots ----------------------------------------------------------------------------

TEST_F(SecureStorageIdentitySlots, DamagedValuesAreQuarantinedAndKept) {
  struct Row {
    const char* name;
    const char* slot;
    std::function<void(SecureStorageMarkers&)> put;
    const char* reason;
    const char* rawFormat;
    const char* raw;  // expected "raw" when fixed, else the stored text
  };
  const Row rows[] = {
      {"a list", kMarkerBundle, [](SecureStorageMarkers& t) {
         t.p->prefs.setString(std::string("secure_") + kMarkerBundle, t.sealSlot(kMarkerBundle, ordered_json::array({1, 2})));
       }, "malformed_json", "ENCv3", nullptr},
      {"a boolean", kMarkerBundle, [](SecureStorageMarkers& t) { t.p->prefs.setBool(std::string("secure_") + kMarkerBundle, true); },
       "invalid_type", "non_string", "true"},
      {"plain text", kMarkerPending, [](SecureStorageMarkers& t) {
         t.p->prefs.setString(std::string("secure_") + kMarkerPending, "not sealed");
       }, "decrypt_failed", "other", "not sealed"},
      {"another key", kMarkerBundle, [](SecureStorageMarkers& t) {
         t.p->prefs.setString(std::string("secure_") + kMarkerBundle,
                              sealed_value::seal(CryptoService::randomBytes(32), bundleDoc().dump(),
                                                 std::string("secure_") + kMarkerBundle));
       }, "decrypt_failed", "ENCv3", nullptr},
      {"unknown version", kMarkerBundle, [](SecureStorageMarkers& t) {
         t.p->prefs.setString(std::string("secure_") + kMarkerBundle,
                              t.sealSlot(kMarkerBundle, {{"storage_version", 3}, {"entries", ordered_json::object()}}));
       }, "unknown_version", "ENCv3", nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    file = dir.file("prefs_" + std::to_string(n++) + ".json");
    journal.clear();
    open();
    row.put(*this);
    const auto storedBefore = stored(std::string("secure_") + row.slot);
    EXPECT_EQ(test::waitFor(store().readIdentitySlot(row.slot)), std::nullopt) << row.name;
    EXPECT_FALSE(stored(std::string("secure_") + row.slot)) << row.name;
    const auto rec = record(row.slot);
    ASSERT_TRUE(rec) << row.name;
    EXPECT_EQ((*rec)["reason"], row.reason) << row.name;
    EXPECT_EQ((*rec)["raw_format"], row.rawFormat) << row.name;
    EXPECT_EQ((*rec)["raw"], row.raw ? std::string(row.raw) : storedBefore.value_or("?")) << row.name;
    EXPECT_EQ((*rec)["count"], 1) << row.name;
    EXPECT_EQ((*rec)["mode"], "legacy_absent") << row.name;
    const std::string warning = std::string("quarantine[") + row.slot + "]=" + row.reason;
    EXPECT_EQ(p->status.warningCount(warning), 1) << row.name;
    EXPECT_TRUE(queued("identity_quarantined")) << row.name;
    ASSERT_EQ(journal.size(), 1u) << row.name;
    EXPECT_EQ(journal[0], std::string("secure_storage.identity slot=") + row.slot + " action=quarantine reason=" +
                              row.reason + " mode=legacy_absent kr=-")
        << row.name;
    // The next read restores nothing from the copy it could not use, and copies nothing twice.
    EXPECT_EQ(test::waitFor(store().readIdentitySlot(row.slot)), std::nullopt) << row.name;
    EXPECT_EQ((*record(row.slot))["count"], 1) << row.name;
  }
  EXPECT_THROW(test::waitFor(store().readIdentitySlot("device_id")), ArgumentError);
}

TEST_F(SecureStorageIdentitySlots, RepairKeepsTheValidEntriesAndTheWholeCopy) {
  const std::string good = authOperationScopeKey("A", "d");
  const ordered_json journalDoc{{good, authEntry("auth.logout")}, {"bad-scope", authEntry("auth.login")}};
  const std::string sealed = sealSlot(kMarkerAuth, journalDoc);
  p->prefs.setString(std::string("secure_") + kMarkerAuth, sealed);
  const ordered_json repaired{{good, authEntry("auth.logout")}};
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerAuth)), repaired);
  EXPECT_EQ(openedOnDisk(kMarkerAuth), repaired);
  EXPECT_EQ((*record(kMarkerAuth))["raw"], sealed);
  EXPECT_EQ((*record(kMarkerAuth))["reason"], "malformed_entry");
  EXPECT_EQ(p->status.warningCount(std::string("repair[") + kMarkerAuth + "]=malformed_entry"), 1);
  EXPECT_TRUE(stored(kLogoutMarker));  // the repaired journal still holds the pending logout
  // Diagnostics name the slot and the outcome, never a journal's contents.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0], std::string("secure_storage.identity slot=") + kMarkerAuth +
                            " action=repair reason=malformed_entry mode=legacy_absent kr=-");
  for (const auto& e : store().readDiagOutbox()) EXPECT_EQ(e.dump().find("tok-secret"), std::string::npos);
  // Valid now: the next read answers it as it is.
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerAuth)), repaired);
  EXPECT_EQ((*record(kMarkerAuth))["count"], 1);
}

TEST_F(SecureStorageIdentitySlots, QuarantineWithAPendingLogoutReportsItsLoss) {
  p->prefs.setString(kLogoutMarker, R"({"since":1})");
  p->prefs.setBool(std::string("secure_") + kMarkerAuth, false);
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerAuth)), std::nullopt);
  EXPECT_EQ((*record(kMarkerAuth))["logout_revocation_pending"], true);
  EXPECT_TRUE(queued("logout_revocation_lost"));
  EXPECT_EQ(p->status.warningCount(std::string("logout_revocation_lost[") + kMarkerAuth + "]"), 1);
  EXPECT_FALSE(stored(kLogoutMarker));
}

TEST_F(SecureStorageIdentitySlots, QuarantineRechecksAndResets) {
  const std::string mine = sealSlot(kMarkerBundle, bundleDoc());
  p->prefs.setString(std::string("secure_") + kMarkerBundle, mine);
  // Another writer replaced the value on disk: nothing is copied or removed.
  test::seedPreferences(file, {{std::string("secure_") + kMarkerBundle, "theirs"}});
  const SlotAnswer changed =
      test::waitFor(store().quarantineIdentitySlot(kMarkerBundle, IdentitySlotRaw::text(mine), "decrypt_failed"));
  EXPECT_TRUE(changed.changed);
  EXPECT_FALSE(record(kMarkerBundle));
  EXPECT_EQ(stored(std::string("secure_") + kMarkerBundle), "theirs");

  // A failed backup write leaves the value where it is; in reset mode it raises.
  std::string error;
  try {
    const test::FileSizeCap cap(64);
    test::waitFor(store().quarantineIdentitySlot(kMarkerBundle, IdentitySlotRaw::text("theirs"), "user_reset",
                                                 resetOptions()));
  } catch (const StateError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, std::string("local identity reset incomplete (") + kMarkerBundle + ": backup)");
  EXPECT_EQ(stored(std::string("secure_") + kMarkerBundle), "theirs");
  EXPECT_EQ(p->status.warningCount(std::string("quarantine_failed[") + kMarkerBundle + "]=backup"), 1);

  const SlotAnswer reset = test::waitFor(store().quarantineIdentitySlot(
      kMarkerBundle, IdentitySlotRaw::text("theirs"), "user_reset", resetOptions()));
  EXPECT_FALSE(reset.changed);
  EXPECT_FALSE(reset.object);
  const auto rec = record(kMarkerBundle);
  EXPECT_EQ((*rec)["reset_at"], kStart);
  EXPECT_EQ((*rec)["superseded_at"], kStart);
  EXPECT_FALSE(stored(std::string("secure_") + kMarkerBundle));
  // A reset record never comes back.
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerBundle)), std::nullopt);
  EXPECT_FALSE(stored(std::string("secure_") + kMarkerBundle));
}

TEST_F(SecureStorageIdentitySlots, AbsentSlotComesBackFromItsLiveCopy) {
  const ordered_json doc{{authOperationScopeKey("A", "d"), authEntry("auth.logout")}};
  const std::string sealed = sealSlot(kMarkerAuth, doc);
  p->prefs.setString(std::string("secure_") + kMarkerAuth, sealed);
  // Copied away while it did not open (as after a key change), then the key came back.
  ASSERT_FALSE(test::waitFor(store().quarantineIdentitySlot(kMarkerAuth, IdentitySlotRaw::text(sealed), "decrypt_failed")).changed);
  ASSERT_FALSE(stored(std::string("secure_") + kMarkerAuth));
  ASSERT_FALSE(stored(kLogoutMarker));

  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerAuth)), doc);
  EXPECT_EQ(openedOnDisk(kMarkerAuth), doc);
  const auto rec = record(kMarkerAuth);
  EXPECT_FALSE(rec->contains("raw"));
  EXPECT_FALSE(rec->contains("tried"));
  EXPECT_EQ((*rec)["restored_via"], "primary");
  EXPECT_EQ((*rec)["restored_at"], kStart);
  EXPECT_EQ(p->status.warningCount(std::string("restore[") + kMarkerAuth + "]=primary"), 1);
  EXPECT_TRUE(queued("identity_restored"));
  EXPECT_TRUE(stored(kLogoutMarker));  // the restored journal holds a pending logout

  // A copy of a document the validator refuses is not restored.
  const std::string bad = sealSlot(kMarkerBundle, {{"airport", "A"}});
  p->prefs.setString(std::string("secure_") + kMarkerBundle, bad);
  test::waitFor(store().quarantineIdentitySlot(kMarkerBundle, IdentitySlotRaw::text(bad), "decrypt_failed"));
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerBundle)), std::nullopt);
  EXPECT_EQ((*record(kMarkerBundle))["raw"], bad);
}

TEST_F(SecureStorageIdentitySlots, MutationJournalBackupsMergeBack) {
  const ordered_json fresh{{"operation_created_at", kStart - 100}, {"request_fingerprint", "fp2"}};
  const ordered_json old{{"operation_created_at", kStart - 8 * 86400}, {"request_fingerprint", "fp3"}};
  const ordered_json kept{{"operation_created_at", kStart - 5}, {"request_fingerprint", "fp1"}};
  const auto backUp = [&](const ordered_json& journalDoc) {
    const std::string sealed = sealSlot(kMarkerMutations, journalDoc);
    p->prefs.setString(std::string("secure_") + kMarkerMutations, sealed);
    test::waitFor(store().quarantineIdentitySlot(kMarkerMutations, IdentitySlotRaw::text(sealed), "decrypt_failed"));
  };
  backUp(mutationJournal({{"fp2", fresh}, {"fp3", old}}));
  p->prefs.setString(std::string("secure_") + kMarkerMutations, sealSlot(kMarkerMutations, mutationJournal({{"fp1", kept}})));

  const ordered_json merged = mutationJournal({{"fp1", kept}, {"fp2", fresh}});
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerMutations)), merged);
  EXPECT_EQ(openedOnDisk(kMarkerMutations), merged);
  const auto rec = record(kMarkerMutations);
  EXPECT_FALSE(rec->contains("raw"));
  EXPECT_EQ((*rec)["merged"], 1);
  EXPECT_EQ((*rec)["dropped_old"], 1);
  EXPECT_EQ(p->status.warningCount(std::string("merge[") + kMarkerMutations + "]=1"), 1);
  EXPECT_TRUE(queued("mutation_journal_merged"));

  // Only an old operation in the copy: nothing merged, the copy consumed, the journal unchanged.
  file = dir.file("only_old.json");
  open();
  backUp(mutationJournal({{"fp3", old}}));
  const std::string current = sealSlot(kMarkerMutations, mutationJournal({{"fp1", kept}}));
  p->prefs.setString(std::string("secure_") + kMarkerMutations, current);
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kMarkerMutations)), mutationJournal({{"fp1", kept}}));
  EXPECT_EQ(stored(std::string("secure_") + kMarkerMutations), current);
  EXPECT_EQ((*record(kMarkerMutations))["merged"], 0);
  EXPECT_EQ((*record(kMarkerMutations))["dropped_old"], 1);
  EXPECT_FALSE(record(kMarkerMutations)->contains("raw"));
}

TEST_F(SecureStorageIdentitySlots, SlotProbeClassifiesBothValues) {
  auto probe = [&] { return test::waitFor(store().probeIdentitySlotsOnce()); };
  auto states = probe();
  EXPECT_EQ(states.provisional, IdentitySlotState::absent);
  EXPECT_EQ(states.bundle, IdentitySlotState::absent);
  EXPECT_FALSE(store().hasProvisionalDeviceId());

  test::waitFor(store().write("device_id_provisional", "prov-1"));
  p->prefs.setString(std::string("secure_") + kMarkerBundle, sealSlot(kMarkerBundle, bundleDoc()));
  states = probe();
  EXPECT_EQ(states.provisional, IdentitySlotState::readable);
  EXPECT_EQ(states.bundle, IdentitySlotState::readable);
  EXPECT_TRUE(store().hasProvisionalDeviceId());

  // A provisional id under another key stays pending while it is stored (here no copy of it fits
  // the file).
  const std::string lost =
      sealed_value::seal(CryptoService::randomBytes(32), "prov-0", "secure_device_id_provisional");
  p->prefs.setString("secure_device_id_provisional", lost);
  {
    const test::FileSizeCap cap(64);
    states = probe();
  }
  EXPECT_EQ(states.provisional, IdentitySlotState::pending);
  EXPECT_EQ(stored("secure_device_id_provisional"), lost);

  // With room for it, the id is first copied into its backup (the settle that follows removes the
  // provisional id); the copy that no key of today opens is unopenable, and still kept. A bundle
  // whose only copy is of the older sealed form can never open.
  p->prefs.remove(std::string("secure_") + kMarkerBundle);
  p->prefs.setString(std::string("identity_quarantine_v1_") + kMarkerBundle, R"({"version":1,"raw":"ENCv2:AAAA"})");
  states = probe();
  EXPECT_EQ(states.provisional, IdentitySlotState::unopenable);
  EXPECT_EQ(states.bundle, IdentitySlotState::unopenable);
  EXPECT_EQ(stored("secure_device_id_provisional"), std::nullopt);
  EXPECT_EQ((*storedJson("storage_unreadable_v1_device_id_provisional"))["raw"], lost);
  EXPECT_EQ(p->status.warningCount("backup[device_id_provisional]=decrypt_failed"), 1);
  EXPECT_TRUE(store().hasProvisionalDeviceId()) << "the copy may still come back";

  // A reset record counts as nothing.
  p->prefs.setString(std::string("identity_quarantine_v1_") + kMarkerBundle, R"({"version":1,"raw":"ENCv3:AAAA","reset_at":1})");
  EXPECT_EQ(probe().bundle, IdentitySlotState::absent);

  // Callers during a probe share it.
  auto first = store().probeIdentitySlotsOnce();
  auto second = store().probeIdentitySlotsOnce();
  EXPECT_EQ(test::waitFor(std::move(first)).bundle, test::waitFor(std::move(second)).bundle);
}

// Identity-slot copies are opened by the field backups the store was last given: installed as the
// hook they serve both; another hook installed later leaves them alone unless it replaces them.
TEST(SecureStorageFieldBackupHook, IdentityCopiesFollowTheFieldBackupsInPlace) {
  test::TempDir dir;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
  enum class Install { asHook, setThenOtherHook, replacedByOtherHook };
  struct Row {
    const char* name;
    Install install;
    bool restores;
  };
  for (const Row& row : {Row{"field backups as the hook", Install::asHook, true},
                         Row{"set, then another hook", Install::setThenOtherHook, true},
                         Row{"the hook replaced", Install::replacedByOtherHook, false}}) {
    SCOPED_TRACE(row.name);
    const auto file = dir.file("prefs_" + std::to_string(static_cast<int>(row.install)) + ".json");
    StoreProcess p(file, clock, ScriptedMachine::absent());
    std::unique_ptr<FieldBackups> elsewhere;
    if (row.install == Install::setThenOtherHook) {
      elsewhere = std::make_unique<FieldBackups>(*p.store, p.prefs, clock, p.status);
      p.store->setIdentityBackups(elsewhere.get());
    } else {
      p.store->setFieldBackupHook(std::make_unique<FieldBackups>(*p.store, p.prefs, clock, p.status));
    }
    if (row.install != Install::asHook) p.store->setFieldBackupHook(std::make_unique<NoFieldBackups>());
    test::waitFor(p.store->ensureInitialized());
    const std::string raw = p.store->seal(bundleDoc().dump(), std::string("secure_") + kMarkerBundle);
    ASSERT_TRUE(p.prefs.setString(std::string("identity_quarantine_v1_") + kMarkerBundle,
                                  ordered_json{{"version", 1}, {"raw", raw}}.dump()));
    const auto read = test::waitFor(p.store->readIdentitySlot(kMarkerBundle));
    EXPECT_EQ(read, row.restores ? std::optional<ordered_json>(bundleDoc()) : std::nullopt);
    EXPECT_EQ(test::storedText(file, std::string("secure_") + kMarkerBundle).has_value(), row.restores);
  }
}

// The store's own no-backup hook, with the archive requests it is handed recorded.
class ArchiveRecorder final : public FieldBackupHook {
 public:
  explicit ArchiveRecorder(std::vector<std::string>& archived) : archived_(archived) {}
  QCoro::Task<bool> backupBeforeOverwrite(std::string key) override { return none_.backupBeforeOverwrite(key); }
  void supersedeBackup(const std::string& key) override { none_.supersedeBackup(key); }
  QCoro::Task<std::optional<std::string>> recoverFieldFromBackup(std::string key, bool startup) override {
    return none_.recoverFieldFromBackup(key, startup);
  }
  void archiveInvalidValue(const std::string& key) override { archived_.push_back(key); }
  QCoro::Task<BackupWrite> backupField(std::string field, ordered_json raw, std::string reason, bool remove,
                                       std::vector<std::string> tried) override {
    return none_.backupField(field, raw, reason, remove, tried);
  }
  QCoro::Task<void> runRecoveryPass() override { return none_.runRecoveryPass(); }
  QCoro::Task<void> expireBackups() override { return none_.expireBackups(); }
  QCoro::Task<std::vector<RestorableBackup>> listRestorableBackups(std::string field) override {
    return none_.listRestorableBackups(field);
  }
  QCoro::Task<SettleView> readSettledMarkers(std::string field) override { return none_.readSettledMarkers(field); }
  QCoro::Task<bool> settleOwnerMergedValue(std::string field, std::string item, std::int64_t seconds) override {
    return none_.settleOwnerMergedValue(field, item, seconds);
  }

 private:
  std::vector<std::string>& archived_;
  NoFieldBackups none_;
};

TEST_F(SecureStorageMarkers, WrongTypedGuardedFieldIsArchivedBeforeTheReadFails) {
  std::vector<std::string> archived;
  store().setFieldBackupHook(std::make_unique<ArchiveRecorder>(archived));
  p->prefs.setBool("secure_chain_proxy_enabled", true);
  p->prefs.setInt("secure_device_name", 7);
  std::string error;
  try {
    test::waitFor(store().read("chain_proxy_enabled"));
  } catch (const StateError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "protected storage field unreadable");
  EXPECT_EQ(test::waitFor(store().read("device_name")), std::nullopt);
  EXPECT_EQ(archived, (std::vector<std::string>{"secure_chain_proxy_enabled", "secure_device_name"}));
}

}  // namespace
}  // namespace kq
