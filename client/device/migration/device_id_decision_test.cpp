// The device-id decision over a real store in a temporary folder, with the migration's reads of
// the key bundle and of a finished migration: recovery from the bundle, the tag and the reports,
// the provisional id while the hardware id is waived, and the settle of a provisional id left over.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "client/device/device_fingerprint.h"
#include "client/device/device_id_decision.h"
#include "client/device/device_manager.h"
#include "client/device/migration/device_id_migration.h"
#include "client/foundation/async/shared_task.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using nlohmann::ordered_json;

constexpr const char* kAirport = "airport-1";
// The fixture's fingerprint lists this id as collided, of kind "C2"; the other fixed ids here are
// ordinary ones.
const std::string kCollided(32, 'c');
const std::string kX = "11111111111111111111111111111111";
const std::string kZ = "22222222222222222222222222222222";
const std::string kTarget = "fedcba9876543210fedcba9876543210";

// Builds a version 2 bundle with one entry for a pair of airport and device. A repeated pair
// overwrites its entry, so callers that count devices must pass distinct pairs.
ordered_json bundleOf(const std::vector<std::pair<std::string, std::string>>& scopes) {
  ordered_json entries = ordered_json::object();
  for (const auto& [airport, device] : scopes) entries[scopedEntryKey(airport, device)] = {{"airport", airport}, {"device", device}};
  return {{"storage_version", 2}, {"entries", entries}};
}

// One installation: its store, the migration's reads and the device manager over them.
struct Installation {
  // The store is started and initialized in the initializer list, because the migration made in
  // the body already needs it. The device manager then reaches the migration through its links, so
  // the decision under test uses the real bundle reader and record reader, not stubs.
  explicit Installation(HardwareIdOutcome smbios = test::ScriptedMachine::ok(), bool waived = false)
      : process(start(file, clock, smbios, waived)) {
    migrationLinks.airportId = [] { return std::string(kAirport); };
    migration = std::make_unique<DeviceIdMigration>(store(), keys, fingerprint, dir.path(), clock, migrationLinks);
    DeviceIdLinks links;
    links.airportId = [] { return std::string(kAirport); };
    links.bundleIdsForAirport = [this] { return migration->bundleIdsForAirport(); };
    links.resolveCandidates = [this](std::vector<std::string> ids) { return migration->resolveCandidates(std::move(ids)); };
    devices.setIdLinks(std::move(links));
  }
  static std::unique_ptr<test::StoreProcess> start(const std::filesystem::path& file, test::FakeClock& clock,
                                                   const HardwareIdOutcome& smbios, bool waived) {
    // The waiver has to be in the file before the store process is made, so that the store finds
    // it while it initializes and picks the waived key source.
    if (waived) test::seedPreferences(file, {{"storage_meta_v1_udid_waived", R"({"at":1,"detail":"x"})"}});
    auto process = std::make_unique<test::StoreProcess>(file, clock, smbios);
    installFieldBackups(*process->store, process->prefs, clock, process->status);
    test::waitFor(process->store->ensureInitialized());
    return process;
  }

  SecureStorage& store() { return *process->store; }
  // Replaces the whole slot: a second call does not add to the first one's entries.
  void putBundle(const std::vector<std::pair<std::string, std::string>>& scopes) {
    test::waitFor(store().writeIdentitySlot(kKeyBundleSlot, bundleOf(scopes), false, std::nullopt));
  }
  // A committed or done migration to kTarget, with what a committed record carries.
  void putMigration(DeviceIdMigrationState state, const std::string& airport) {
    DeviceIdMigrationRecord record;
    record.state = state;
    record.airport = airport;
    record.from = kCollided;
    record.newDeviceId = kTarget;
    record.operationId = "op";
    record.operationCreatedAt = 1;
    record.publicKey = "pub";
    record.privateKey = "priv";
    record.immutableRequestBody = ordered_json::object();
    record.response = ordered_json::object();
    test::waitFor(store().writeIdentitySlot(kDeviceIdMigrationSlot, record.toJson(), false, std::nullopt));
  }
  // A sealed value no key of this installation opens.
  void putUnopenable(const std::string& key) {
    // Goes past the store and sets the preference directly, since the store would seal with a key
    // it can open again. The random key is gone once the statement ends.
    const std::string preference = "secure_" + key;
    process->prefs.setString(preference, sealed_value::seal(CryptoService::randomBytes(32), "lost", preference));
  }
  std::optional<std::string> stored(const std::string& key) { return test::waitFor(store().read(key)); }
  std::string derived() { return test::waitFor(devices.deriveDeviceId()).first; }
  // Reads the file and not the store's memory, so a tag that was not written out shows up as
  // missing.
  std::optional<std::string> tag() { return test::storedText(file, "storage_meta_v1_device_id_tag"); }
  // The storage events of this launch, by reason.
  std::optional<ordered_json> event(const std::string& reason) {
    // Gives the fields of the first event with this reason; later ones with the same reason are
    // not looked at.
    for (const auto& e : store().readDiagOutbox())
      if (e["reason"] == reason) return e["fields"];
    return std::nullopt;
  }
  // The order of these members matters. The file, the clock and the folder must exist before the
  // process that uses them, and the process before the fingerprint and the device manager, whose
  // initializers read it. Destruction runs the other way, so the device manager goes before the
  // migration its links call.
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  std::unique_ptr<test::StoreProcess> process;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  DeviceFingerprint fingerprint{process->machine, {{kCollided, "C2"}}};
  DeviceIdMigrationLinks migrationLinks;
  std::unique_ptr<DeviceIdMigration> migration;
  DeviceManager devices{store(), keys, ClientBootstrapTransportMode::v3Required, clock, &fingerprint};
};

// Runs the first decision on a fresh installation for each row and checks the id returned, the id
// stored, the tag and the event. The rows show the order of choice: a single usable bundle id
// wins, the derived id wins when it is among several, and several foreign ids give the derived id
// as well, but reported as changed unless the tag proves it is the same as before.
TEST(DeviceIdDecision, TheBundleDecidesBetweenItsIdsAndTheDerivedOne) {
  enum class Tag { none, ofDerived, ofOther };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bundle;  // "derived" stands for the machine's id
    Tag tag;
    std::string expected;  // "derived" as above
    std::optional<std::string> reason;
    const char* tagField;
  };
  const std::string other = "airport-2";
  // The tag explains a loss and does not choose an id: in the row with another id's tag it belongs
  // to kZ, which is in the bundle, and the derived id is still the answer.
  const std::vector<Case> cases = {
      {"empty bundle, nothing before", {}, Tag::none, "derived", std::nullopt, ""},
      {"another airport's entries only", {{other, kX}}, Tag::none, "derived", std::nullopt, ""},
      {"one bundle id", {{kAirport, kX}}, Tag::none, kX, "device_id_recovered_from_bundle", "none"},
      {"the derived id among two", {{kAirport, kX}, {kAirport, "derived"}}, Tag::none, "derived",
       "device_id_recovered_from_bundle", "none"},
      {"two others, no tag", {{kAirport, kX}, {kAirport, kZ}}, Tag::none, "derived", "device_id_changed", "none"},
      {"two others, the lost id's tag is the derived one's", {{kAirport, kX}, {kAirport, kZ}}, Tag::ofDerived, "derived",
       "device_id_regenerated_same", "same"},
      {"two others, another id's tag", {{kAirport, kX}, {kAirport, kZ}}, Tag::ofOther, "derived", "device_id_changed",
       "differs"},
      {"a tag alone is reported", {}, Tag::ofOther, "derived", "device_id_changed", "differs"},
      {"a collided id beside another", {{kAirport, kCollided}, {kAirport, kX}}, Tag::none, kX,
       "device_id_recovered_from_bundle", "none"},
      {"a collided id alone is kept", {{kAirport, kCollided}}, Tag::none, kCollided, "device_id_recovered_from_bundle",
       "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation i;
    // The derived id depends on the installation's machine, so it is asked for first and then put
    // in place of "derived" in the row's bundle and expectation.
    const std::string derived = i.derived();
    std::vector<std::pair<std::string, std::string>> bundle;
    for (const auto& [airport, device] : c.bundle) bundle.emplace_back(airport, device == "derived" ? derived : device);
    if (!bundle.empty()) i.putBundle(bundle);
    if (c.tag != Tag::none) test::waitFor(updateDeviceIdTag(i.store(), c.tag == Tag::ofDerived ? derived : kZ));
    const std::string expected = c.expected == "derived" ? derived : c.expected;

    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), expected);
    EXPECT_EQ(i.stored("device_id"), expected);
    EXPECT_EQ(i.tag(), i.store().diagTagFor(expected)) << "the tag follows the decided id";
    // With no bundle id of this airport and no tag, nothing shows that an id was there before, so
    // a first start must stay silent.
    if (!c.reason) {
      for (const char* kind : {"device_id_recovered_from_bundle", "device_id_random", "device_id_regenerated",
                               "device_id_regenerated_same", "device_id_changed"})
        EXPECT_EQ(i.event(kind), std::nullopt) << "nothing there before: nothing reported";
      continue;
    }
    const auto fields = i.event(*c.reason);
    ASSERT_TRUE(fields) << *c.reason;
    // The count covers all of this airport's pairs, before collided ids are dropped: the row with
    // a collided id beside kX reports 2, although a single candidate was left to choose.
    EXPECT_EQ(*fields, (ordered_json{{"state", "absent"},
                                     {"bundle_devices", std::count_if(bundle.begin(), bundle.end(),
                                                                      [](const auto& s) { return s.first == kAirport; })},
                                     {"tag", c.tagField}}));
  }
}

// A collided id among the candidates makes the migration's record count. A committed or done
// record of this airport replaces the whole list by its new id; in the other rows the collided id
// is merely dropped.
TEST(DeviceIdDecision, AFinishedMigrationOfThisAirportIsFollowed) {
  struct Case {
    const char* name;
    DeviceIdMigrationState state;
    std::string airport;
    bool followed;
  };
  const std::vector<Case> cases = {
      {"committed", DeviceIdMigrationState::committed, kAirport, true},
      {"done", DeviceIdMigrationState::done, kAirport, true},
      {"another airport's", DeviceIdMigrationState::done, "airport-2", false},
      {"prepared", DeviceIdMigrationState::prepared, kAirport, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation i;
    i.putMigration(c.state, c.airport);
    EXPECT_EQ(test::waitFor(i.migration->resolveCandidates({kCollided, kX, kTarget})),
              c.followed ? std::vector<std::string>{kTarget} : (std::vector<std::string>{kX, kTarget}));
    EXPECT_EQ(test::waitFor(i.migration->resolveCandidates({kX, kZ})), (std::vector<std::string>{kX, kZ}))
        << "no collided id: the record is not even read";
    // Without a record to follow, dropping the collided id leaves kX and kTarget. These are two
    // ids and neither is the derived one, so the derived id is decided; with the record, kTarget
    // is the single candidate.
    i.putBundle({{kAirport, kCollided}, {kAirport, kX}, {kAirport, kTarget}});
    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), c.followed ? kTarget : i.derived());
  }
  // Dropping the collided id here would leave no candidate at all, so it is kept.
  Installation none;
  EXPECT_EQ(test::waitFor(none.migration->resolveCandidates({kCollided})), std::vector<std::string>{kCollided});
}

// Three kinds of stored text: one that is usable after cleaning, one that cleans to nothing, and
// one that cannot be opened. The last two are treated as a lost id and go through the decision
// again.
TEST(DeviceIdDecision, StoredIdsAreCleanedAndUnusableOnesDecidedAnew) {
  test::LogCapture log;
  {
    Installation i;
    // The line break at the end must go from the stored value too, not just from the answer, or
    // the next start would have to clean it again.
    test::waitFor(i.store().write("device_id", kX + "\n"));
    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), kX);
    EXPECT_EQ(i.stored("device_id"), kX);
    EXPECT_EQ(log.count("[DeviceManager] Cleaned deviceId"), 1u);
    // The tag of an id that was already stored may be written after getDeviceId has answered, so
    // the test waits for it before comparing.
    test::waitUntil([&] { return i.tag().has_value(); });
    EXPECT_EQ(i.tag(), i.store().diagTagFor(kX)) << "a stored id gets its tag too";
  }
  {
    Installation i;
    // Spaces, a tab and a control character: nothing is left after cleaning, and with no bundle
    // the derived id takes its place.
    test::waitFor(i.store().write("device_id", " \t\x01 "));
    const std::string id = test::waitFor(i.devices.getDeviceId());
    EXPECT_EQ(id, i.derived()) << "never the empty text";
    EXPECT_EQ(i.stored("device_id"), id);
  }
  {
    Installation i;
    i.putUnopenable("device_id");
    i.putBundle({{kAirport, kX}});
    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), kX);
    const auto fields = i.event("device_id_recovered_from_bundle");
    ASSERT_TRUE(fields);
    // A value that is there but cannot be opened is told apart from a missing one, which the first
    // test sees reported as "absent".
    EXPECT_EQ((*fields)["state"], "unreadable");
  }
}

// With no hardware id the decision falls to a random one, so two separate decisions would give two
// different ids. Both calls are made before either is waited for; equal answers, and the same id
// in the store, show that they share one decision.
TEST(DeviceIdDecision, ConcurrentFirstCallersShareOneRandomId) {
  Installation i(test::ScriptedMachine::absent());
  auto first = i.devices.getDeviceId();
  auto second = i.devices.getDeviceId();
  const std::string a = test::waitFor(std::move(first));
  const std::string b = test::waitFor(std::move(second));
  EXPECT_EQ(a, b);
  // Tells the random form from the 32-character ids used elsewhere in these tests.
  EXPECT_EQ(a.size(), 36u) << "a random id";
  EXPECT_EQ(i.stored("device_id"), a);
}

// While the hardware id is waived, the decided id is kept under device_id_provisional and the
// device_id preference stays unwritten, so that a later start with a proper key can still settle
// between them.
TEST(DeviceIdDecision, AWaivedStoreKeepsAProvisionalIdAndNoDeviceId) {
  {
    Installation i(test::ScriptedMachine::failed(), true);
    ASSERT_EQ(i.store().keySource(), "legacy_waived");
    const std::string id = test::waitFor(i.devices.getDeviceId());
    EXPECT_EQ(id, i.derived());
    // The raw file is read because stored("device_id") would answer with the provisional id and
    // hide whether the preference was written.
    EXPECT_EQ(test::storedText(i.file, "secure_device_id"), std::nullopt) << "(the store reads it as the provisional id)";
    EXPECT_EQ(i.stored("device_id_provisional"), id);
    EXPECT_EQ(i.devices.deviceId(), id);
    EXPECT_EQ(i.event("device_id_provisional"), (ordered_json{{"bundle_devices", 0}, {"random", false}}));
    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), id) << "read back, not decided again";
  }
  {
    // The bundle takes part in the provisional decision as well: its single id is preferred to the
    // derived one.
    Installation i(test::ScriptedMachine::failed(), true);
    i.putBundle({{kAirport, kX}});
    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), kX) << "the bundle's single id";
    EXPECT_EQ(i.stored("device_id_provisional"), kX);
    EXPECT_EQ(test::storedText(i.file, "secure_device_id"), std::nullopt) << "(the store reads it as the provisional id)";
  }
}

// Both ids are present under a normal key, as after a waiver has ended. The bundle decides: the
// current id stays if the bundle holds it, otherwise the provisional id if that is held, otherwise
// a single other id. An empty bundle, or several unknown ids, keeps the current one.
TEST(DeviceIdDecision, ALeftOverProvisionalIdIsSettledAgainstTheBundle) {
  const std::string current = kX;
  const std::string provisional = "33333333333333333333333333333333";
  const std::string single = "44444444444444444444444444444444";
  struct Case {
    const char* name;
    std::vector<std::string> bundle;
    std::string expected;
    const char* kept;
  };
  const std::vector<Case> cases = {
      {"empty bundle", {}, current, "original"},
      {"the bundle holds the current id", {current, single}, current, "original"},
      {"the bundle holds the provisional id", {provisional}, provisional, "provisional"},
      {"the provisional id among several", {single, provisional}, provisional, "provisional"},
      {"one other id", {single}, single, "bundle"},
      {"several other ids", {single, kZ}, current, "original"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Installation i;
    test::waitFor(i.store().write("device_id", current));
    test::waitFor(i.store().write("device_id_provisional", provisional));
    std::vector<std::pair<std::string, std::string>> bundle;
    for (const auto& id : c.bundle) bundle.emplace_back(kAirport, id);
    if (!bundle.empty()) i.putBundle(bundle);

    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), c.expected);
    EXPECT_EQ(i.stored("device_id"), c.expected);
    EXPECT_EQ(i.stored("device_id_provisional"), std::nullopt) << "deleted after every settle";
    // The row's ids are distinct and all of this airport, so the row's length is the count:
    // {single, provisional} keeps the provisional id and reports 2.
    EXPECT_EQ(i.event("device_id_provisional_settled"),
              (ordered_json{{"kept", c.kept}, {"bundle_devices", c.bundle.size()}}));
    // DeviceIdMigration answers settle_pending while this is true, so a settle that left it set
    // would hold back the migration.
    EXPECT_FALSE(i.store().hasProvisionalDeviceId());
  }
}

// The settle removes the provisional id: one that no key opens today is kept in its backup, where
// a key of later machine values may still open it.
TEST(DeviceIdDecision, AnUnreadableProvisionalIdOutlivesItsSettleInABackup) {
  Installation i;
  test::waitFor(i.store().write("device_id", kX));
  i.putUnopenable("device_id_provisional");
  // Taken before the settle, which removes the preference; the backup's raw text is compared with
  // it further down.
  const std::optional<std::string> sealed = test::storedText(i.file, "secure_device_id_provisional");
  i.putBundle({{kAirport, kZ}});

  // The provisional id cannot be compared with the bundle, so the bundle's single id wins over the
  // stored kX.
  EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), kZ);
  EXPECT_EQ(test::storedText(i.file, "secure_device_id_provisional"), std::nullopt);
  const auto backup = test::storedText(i.file, "storage_unreadable_v1_device_id_provisional");
  ASSERT_TRUE(backup);
  EXPECT_EQ(ordered_json::parse(*backup)["raw"], *sealed);
  EXPECT_EQ(i.process->status.warningCount("backup[device_id_provisional]=decrypt_failed"), 1);
  EXPECT_EQ(i.event("device_id_provisional_settled"),
            (ordered_json{{"kept", "bundle"}, {"bundle_devices", 1}, {"unopened", "provisional"}}));
  EXPECT_FALSE(i.store().hasProvisionalDeviceId()) << "settled: not probed again";
}

// An unreadable bundle is not the same as an empty one. Settling on it could delete a provisional
// id that the bundle names, so the stored id is used for now and nothing is removed.
TEST(DeviceIdDecision, TheSettleWaitsWhileTheBundleCannotBeOpened) {
  Installation i;
  test::waitFor(i.store().write("device_id", kX));
  test::waitFor(i.store().write("device_id_provisional", kZ));
  i.putUnopenable(kKeyBundleSlot);
  {
    // The bundle does not open and cannot be copied away either: it stays, pending.
    const test::FileSizeCap cap(64);
    EXPECT_EQ(test::waitFor(i.devices.getDeviceId()), kX);
  }
  EXPECT_EQ(i.stored("device_id_provisional"), kZ) << "kept for the next try";
  EXPECT_EQ(i.process->status.warningCount("device_id_settle=pending"), 1);
  // The event stands for a finished settle; a pending one leaves just the warning.
  EXPECT_EQ(i.event("device_id_provisional_settled"), std::nullopt);
}

// Ids come back in the order of the bundle's entries, and a missing slot gives an empty list
// instead of an error.
TEST(DeviceIdDecision, TheBundleReaderKeepsOnlyThisAirportsPairs) {
  Installation i;
  EXPECT_EQ(test::waitFor(readBundleDeviceIds(kAirport, i.store())), std::vector<std::string>{}) << "no slot";
  i.putBundle({{kAirport, kX}, {"airport-2", kZ}, {kAirport, kTarget}});
  EXPECT_EQ(test::waitFor(readBundleDeviceIds(kAirport, i.store())), (std::vector<std::string>{kX, kTarget}));
  // The older single-entry form names its own scope.
  test::waitFor(i.store().writeIdentitySlot(kKeyBundleSlot, ordered_json{{"airport", kAirport}, {"device", kZ}}, false,
                                            std::nullopt));
  EXPECT_EQ(test::waitFor(readBundleDeviceIds(kAirport, i.store())), std::vector<std::string>{kZ});
  EXPECT_EQ(test::waitFor(readBundleDeviceIds("airport-2", i.store())), std::vector<std::string>{});
}

}  // namespace
}  // namespace kq
