// The migration over a real store in a temporary folder: the pass rules and their blockers, the
// lock file against a second process, the on-disk check, the request and answer over a scripted
// panel transport that encrypts as the panel does, and the switch from every record state.
#include "client/device/migration/device_id_migration.h"

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "client/account/relogin_credentials.h"
#include "client/device/device_fingerprint.h"
#include "client/device/migration/byte_range_lock.h"
#include "client/device/testing/migration_secrets.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/text/byte_text.h"
#include "client/net/net_settings.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/operation_journal.h"
#include "client/secure_storage/rsa_key_pair_store.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kMigrationAirport = "airport-1";
constexpr const char* kBundle = "security_client_identity_key_bundle";
// Listed in the fixture's fingerprint table as kind C2, which is what makes an installation with
// this id a candidate for migration.
const std::string kMigrationCollided(32, 'c');
// Well formed but not in the table, so a pass over it has nothing to migrate.
const std::string kOther = "0123456789abcdef0123456789abcdef";
const std::string kNewId = "fedcba9876543210fedcba9876543210";
constexpr std::int64_t kStart = 1'700'000'000;

// A fixed scope for the key manager: one airport, generations that stay at 0 and the same airport
// name that the migration links report.
class Scope : public IdentityScopeSource {
 public:
  std::optional<ClientBootstrapTransportMode> transportMode() const override {
    return ClientBootstrapTransportMode::v3Required;
  }
  std::string currentAirportId() const override { return kMigrationAirport; }
  std::int64_t airportGeneration() const override { return 0; }
  std::int64_t loginGeneration() const override { return 0; }
  std::optional<std::string> trustedApiOrigin() const override { return "https://panel.test"; }
};

// The panel's side of one request: the answer to give, and what was asked.
struct Sent {
  std::string url;
  ordered_json body;
  HttpHeaders headers;
  // Names are compared exactly, including case. A missing header gives an empty text, so an
  // expectation on it fails instead of throwing.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
};

// One installation with a real store file, a clock that moves only when told and a panel made of
// queued functions. A test sets the id, the bundle entry and the record, queues the panel's
// answers, runs a pass and then reads back the store, the requests and the calls made through the
// links. What is on disk outlives each migration object, so several starts of the application can
// be played in one test.
class DeviceIdMigrationTest : public testing::Test {
 protected:
  DeviceIdMigrationTest() {
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
    installFieldBackups(store(), process.prefs, clock, process.status);
    test::waitFor(store().ensureInitialized());
    keys.setIdentityStorage(&store(), &scope);
    keys.setRsaKeyPairStore(std::make_unique<RsaKeyPairStore>(store(), [] { return std::optional<Bytes>(Bytes(32, 7)); }));
    // These links read the fixture's members at call time, so a test can change the transport, the
    // origin or the running sign-ins after construction and the next pass sees it.
    links.legacyTransport = [this] { return legacy; };
    links.airportId = [] { return std::string(kMigrationAirport); };
    links.apiOrigin = [this] { return origin; };
    links.authOperationsInFlight = [this] { return authInFlight; };
    links.adoptionDeferred = [this] { return deferred; };
    // The blanks on both sides are there to be trimmed; the request must carry the 14 characters
    // between them.
    links.deviceName = []() -> QCoro::Task<std::string> { co_return std::string("  Windows 11 ADA  "); };
    links.postJson = [this](std::string url, ordered_json body, HttpHeaders headers,
                            std::chrono::milliseconds) -> QCoro::Task<HttpResponseData> {
      // Recorded before an answer is looked for, so a request that gets none still counts as sent.
      sent.push_back({url, body, headers});
      // An empty queue plays a lost answer: the exception reaches sendMigrate, which makes it a
      // replay.
      if (answers.empty()) throw StateError("no answer scripted");
      // Answers are used up in order, one for each request, and each is computed from the request
      // it answers, because it must encrypt to that request's public key.
      auto answer = answers.front();
      answers.erase(answers.begin());
      co_return answer(sent.back());
    };
    links.adoptMigratedId = [this](const std::string& id) { adopted = id; };
    links.nextLoginGeneration = [this] { ++loginGenerations; };
    links.resetEncryptedSession = [this] { ++sessionResets; };
    links.reloginForMigration = [this](std::string digest) -> QCoro::Task<std::string> {
      reloginDigests.push_back(digest);
      co_return std::string("renewed");
    };
  }

  SecureStorage& store() { return *process.store; }
  // Each call gives a new object, which stands for a new start: a pass runs once per object, and
  // only the store carries state over to the next.
  std::unique_ptr<DeviceIdMigration> migration() {
    return std::make_unique<DeviceIdMigration>(store(), keys, fingerprint, dir.path() / "support", clock, links);
  }
  void setDeviceId(const std::string& id) { test::waitFor(store().write("device_id", id)); }
  std::optional<std::string> deviceId() { return test::waitFor(store().read("device_id")); }
  // An old entry as a signed-in installation has it. Its key is 32 bytes of 9 while the panel's
  // answer uses 5, so the cached key tells which entry was installed. Passing no token writes
  // null, which means signed out.
  ordered_json entry(const std::string& device, const std::string& credential = "rcr_old",
                     std::optional<std::string> token = "session-token") {
    const Bytes key(32, 9);
    return {{"airport", kMigrationAirport},
            {"device", device},
            {"account_owner", "user-1"},
            {"aes_key", base64Encode(key)},
            {"key_info", {{"key_id", "k-old"}, {"source", "remote"}, {"created_at", kStart}, {"expires_at", kStart + 3600}}},
            {"aes_hash", hexEncode(CryptoService::sha256(key))},
            {"refresh_credential", credential},
            {"session_token", token ? ordered_json(*token) : ordered_json(nullptr)}};
  }
  void putEntry(const std::string& device, ordered_json value) {
    test::waitFor(keys.writeKeyBundle(kMigrationAirport, device, std::move(value)));
  }
  std::optional<ordered_json> bundleEntry(const std::string& device) {
    return test::waitFor(keys.readScopedEntry(kBundle, kMigrationAirport, device));
  }
  // An empty document clears the slot; tests use this to start a case without leftovers from the
  // one before.
  void writeSlot(const std::string& slot, std::optional<ordered_json> doc) {
    test::waitFor(store().writeIdentitySlot(slot, std::move(doc), false, std::nullopt));
  }
  // Reads and parses the slot on each call, so it shows what was stored and not what a migration
  // object has in memory.
  std::optional<DeviceIdMigrationRecord> record() {
    return DeviceIdMigrationRecord::fromJson(test::waitFor(store().readIdentitySlot(kDeviceIdMigrationSlot)));
  }
  void putRecord(const DeviceIdMigrationRecord& r) { writeSlot(kDeviceIdMigrationSlot, r.toJson()); }
  std::vector<std::string> eventReasons() {
    std::vector<std::string> out;
    for (const auto& e : store().readDiagOutbox()) out.push_back(e["reason"].get<std::string>());
    return out;
  }
  bool warned(const std::string& text) { return process.status.warningCount(text) > 0; }
  // A collided installation signed in with a usable refresh credential.
  void collidedInstallation() {
    setDeviceId(kMigrationCollided);
    putEntry(kMigrationCollided, entry(kMigrationCollided));
  }

  // The panel's accepted answer, encrypted to the request's public key.
  static std::function<HttpResponseData(const Sent&)> accept(ordered_json overrides = ordered_json::object(),
                                                             Bytes clientKey = Bytes(32, 5),
                                                             std::string credential = "rcr_new") {
    // Captures copies, because the function runs later, when the request arrives and its public
    // key is known.
    return [=](const Sent& s) {
      const std::string pub = s.body["public_key"].get<std::string>();
      ordered_json data = {{"new_device_id", kNewId},
                           {"key_id", "k-new"},
                           {"expires_at", kStart + 86400},
                           {"algorithm", "AES-256-GCM"},
                           {"encrypted_key", test::oaepEncryptToSpki(pub, clientKey)},
                           {"encrypted_refresh_credential", test::oaepEncryptToSpki(pub, toBytes(credential))},
                           {"session_proven", true},
                           {"slot_inherited", true}};
      // Replaces whole top-level fields after the valid answer is built, so a case can spoil one
      // field and leave the rest acceptable.
      data.update(overrides);
      return HttpResponseData{200, ordered_json{{"code", 0}, {"data", data}}.dump(), {}};
    };
  }
  static std::function<HttpResponseData(const Sent&)> answer(int status, std::string body, HttpHeaderLines headers = {}) {
    return [=](const Sent&) { return HttpResponseData{status, body, headers}; };
  }

  // Members are built in this order: the file path needs the folder, the store process needs the
  // path and the clock, and the fingerprint needs the machine. Moving one above what it uses would
  // hand over an object that does not exist yet.
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  test::StoreProcess process{file, clock, test::ScriptedMachine::absent()};
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  Scope scope;
  test::ScriptedMachine machine;
  DeviceFingerprint fingerprint{machine, {{kMigrationCollided, "C2"}}};
  DeviceIdMigrationLinks links;
  bool legacy = false;
  bool deferred = false;
  int authInFlight = 0;
  std::optional<std::string> origin = "https://panel.test";
  std::vector<std::function<HttpResponseData(const Sent&)>> answers;
  std::vector<Sent> sent;
  std::optional<std::string> adopted;
  int loginGenerations = 0;
  int sessionResets = 0;
  std::vector<std::string> reloginDigests;
};

// ---- the passes ------------------------------------------------------------------------------

TEST_F(DeviceIdMigrationTest, EachPassRunsOnceAndAnIdOutsideTheTableNeedsNothing) {
  setDeviceId(kOther);
  auto m = migration();
  EXPECT_EQ(test::waitFor(m->runResumePass()).outcome, "skip:nothing_to_resume");
  EXPECT_EQ(test::waitFor(m->runFullPass()).outcome, "skip:not_collided");
  // The second round on the same object must be silent too, so the warnings are compared before
  // and after it.
  const auto warnings = process.status.warnings();
  EXPECT_EQ(test::waitFor(m->runResumePass()).outcome, "skip:already_ran");
  EXPECT_EQ(test::waitFor(m->runFullPass()).outcome, "skip:already_ran");
  EXPECT_EQ(process.status.warnings(), warnings);
  EXPECT_TRUE(sent.empty());
}

// Each case raises one obstacle on an installation that could otherwise migrate, and the pass must
// stop before it sends anything or writes a record.
TEST_F(DeviceIdMigrationTest, BlockedReasons) {
  collidedInstallation();
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string run;
  };
  const std::vector<Case> cases = {
      {"legacy transport", [this] { legacy = true; }, "skip:legacy_transport"},
      {"adoption deferred", [this] { deferred = true; }, "skip:adoption_deferred"},
      {"sign-in running", [this] { authInFlight = 1; }, "skip:auth_in_flight"},
      {"no origin", [this] { origin.reset(); }, "skip:no_origin"},
  };
  for (const auto& c : cases) {
    // Puts all four conditions back to harmless values first, so the reason reported can come only
    // from the case being set.
    legacy = deferred = false;
    authInFlight = 0;
    origin = "https://panel.test";
    c.set();
    EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, c.run) << c.name;
  }
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(record());
}

TEST_F(DeviceIdMigrationTest, ABackedOffRecordWaitsAndTellsItsKind) {
  collidedInstallation();
  DeviceIdMigrationRecord r;
  r.airport = kMigrationAirport;
  r.from = kMigrationCollided;
  r.attempts = 2;
  // One minute in the future on the test clock, so the pass must wait although the installation
  // could otherwise migrate.
  r.nextAttemptAt = kStart + 60;
  putRecord(r);
  EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, "skip:backoff");
  const auto events = store().readDiagOutbox();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["reason"], "device_id_migration_skipped");
  // The stored record names no kind, so the C2 in the event comes from the fingerprint table.
  EXPECT_EQ(events.back()["fields"]["kind"], "C2");
  EXPECT_EQ(record()->toJson(), r.toJson());
}

// Calls identityBlockers directly, with one slot prepared for each reason. The last case has only
// a usable entry and must give no reason at all.
TEST_F(DeviceIdMigrationTest, IdentityBlockers) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::optional<std::string> reason;
  };
  const std::string pair = journalPairKey(kMigrationAirport, kMigrationCollided);
  // The long credential is 4 characters of prefix plus 125 more, which makes 129 bytes, and must
  // be turned away. A case without a bundle and one without an entry for this id share the same
  // reason.
  const std::vector<Case> cases = {
      {"no bundle", [] {}, "bundle_unreadable"},
      {"single entry of another airport",
       [&] { writeSlot(kBundle, ordered_json{{"airport", "elsewhere"}, {"device", kMigrationCollided}}); }, "multi_airport"},
      {"versioned with another airport",
       [&] {
         putEntry(kMigrationCollided, entry(kMigrationCollided));
         ordered_json doc = *test::waitFor(store().readIdentitySlot(kBundle));
         // The good entry stays in place beside the foreign one, so only the second airport can be
         // what blocks.
         doc["entries"][journalPairKey("elsewhere", kMigrationCollided)] = entry(kMigrationCollided);
         writeSlot(kBundle, doc);
       },
       "multi_airport"},
      {"entries not an object", [&] { writeSlot(kBundle, ordered_json{{"storage_version", 2}, {"entries", 1}}); },
       "bundle_unreadable"},
      {"entry missing", [&] { putEntry(kOther, entry(kOther)); }, "bundle_unreadable"},
      {"credential with a trailing blank", [&] { putEntry(kMigrationCollided, entry(kMigrationCollided, "rcr_old ")); }, "no_credential"},
      {"credential of 129 bytes", [&] { putEntry(kMigrationCollided, entry(kMigrationCollided, "rcr_" + std::string(125, 'x'))); },
       "no_credential"},
      {"pending key operation",
       [&] {
         putEntry(kMigrationCollided, entry(kMigrationCollided));
         ordered_json doc = {{"storage_version", 2}};
         doc["entries"][pair] = {{"airport_id", kMigrationAirport}, {"device_id", kMigrationCollided}, {"id", "op"}};
         writeSlot("security_client_identity_pending_operation", doc);
       },
       "pending_key_operation"},
      {"pending sign-in",
       [&] {
         putEntry(kMigrationCollided, entry(kMigrationCollided));
         writeSlot("security_client_identity_auth_operations",
                   ordered_json{{authOperationScopeKey(kMigrationAirport, kMigrationCollided), {{"id", "a"}}}});
       },
       "pending_auth"},
      {"pending QR sign-in",
       [&] {
         putEntry(kMigrationCollided, entry(kMigrationCollided));
         writeSlot("security_desktop_qr_login_operation", ordered_json{{pair, {{"id", "q"}}}});
       },
       "pending_desktop_qr"},
      {"pending mutation",
       [&] {
         putEntry(kMigrationCollided, entry(kMigrationCollided));
         ordered_json journal = {{"airport", kMigrationAirport}, {"device", kMigrationCollided}};
         // Indexing creates the nested object; one operation in the journal is enough to count as
         // pending work.
         journal["operations"]["x"] = {{"id", "x"}};
         ordered_json doc = {{"storage_version", 2}};
         doc["entries"][pair] = journal;
         writeSlot("security_client_mutation_operations", doc);
       },
       "pending_mutation"},
      {"clear", [&] { putEntry(kMigrationCollided, entry(kMigrationCollided)); }, std::nullopt},
  };
  for (const auto& c : cases) {
    // Slots outlive a case because all of them use one store. Without this clearing, a pending
    // operation from an earlier case would block the later ones.
    for (const char* slot : {kBundle, "security_client_identity_pending_operation", "security_client_identity_auth_operations",
                             "security_desktop_qr_login_operation", "security_client_mutation_operations"})
      writeSlot(slot, std::nullopt);
    c.set();
    EXPECT_EQ(test::waitFor(migration()->identityBlockers(kMigrationAirport, kMigrationCollided)), c.reason) << c.name;
  }
}

TEST_F(DeviceIdMigrationTest, ALockHeldByAnotherProcessLeavesEverythingAsItWas) {
  collidedInstallation();
  // A second process holds the byte with a classic record lock, which open-file-description
  // locks conflict with; it keeps it until its standard input closes.
  const auto lockFile = dir.path() / "support" / DeviceIdMigration::kLockFileName;
  const auto marker = dir.path() / "held";
  // No migration has run yet, so the folder may not exist, and the helper can create the lock file
  // only inside an existing one.
  std::filesystem::create_directories(lockFile.parent_path());
  // The helper takes the lock on one byte at offset 0 and creates the marker only afterwards, so
  // the marker proves that the lock is held. It then blocks on its standard input.
  const std::string command = "python3 -c 'import fcntl,sys; f=open(sys.argv[1],\"a\"); "
                              "fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0); open(sys.argv[2],\"w\").close(); "
                              "sys.stdin.read()' " + lockFile.string() + " " + marker.string();
  FILE* helper = popen(command.c_str(), "w");
  ASSERT_TRUE(helper);
  // Waits up to 200 times 25 ms, about five seconds, for the interpreter to start.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, "skip:lock_busy");
  EXPECT_FALSE(record());
  EXPECT_TRUE(sent.empty());
  // Closes the helper's input, which ends its read, and waits for it to exit; the operating system
  // then releases the lock.
  pclose(helper);
  // Once the other process is gone the lock is free again; held here, a second holder of this
  // same process is refused too.
  const auto held = ByteRangeLock::tryAcquire(lockFile);
  EXPECT_TRUE(held);
  EXPECT_FALSE(ByteRangeLock::tryAcquire(lockFile));
}

TEST_F(DeviceIdMigrationTest, ADoneRecordStaysSevenDays) {
  setDeviceId(kNewId);
  DeviceIdMigrationRecord r;
  r.state = DeviceIdMigrationState::done;
  r.airport = "another-airport";
  r.from = kMigrationCollided;
  r.newDeviceId = kNewId;
  // Puts the age one second below the limit at the test's start time, so the first call keeps the
  // record. One second later the age equals the limit and the record goes.
  r.doneAt = kStart - DeviceIdMigration::kDoneRecordSeconds + 1;
  putRecord(r);
  auto m = migration();
  test::waitFor(m->dropDoneRecord(*record()));
  EXPECT_TRUE(record());
  clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStart + 1)));
  test::waitFor(m->dropDoneRecord(*record()));
  EXPECT_FALSE(record());
}

// Follows the check through its states: just after creation, after a foreign write, after a reload
// and with the file gone.
TEST_F(DeviceIdMigrationTest, TheOnDiskCheckSeesAnotherWriter) {
  setDeviceId(kMigrationCollided);
  auto m = migration();
  EXPECT_TRUE(m->unchangedOnDisk());
  {
    // A second store process over the same file changes "device_id".
    test::StoreProcess other{file, clock, test::ScriptedMachine::absent()};
    // The second store loads the file on its own and writes it whole, as another running instance
    // would; the first store still holds the older id in memory.
    test::waitFor(other.store->ensureInitialized());
    test::waitFor(other.store->write("device_id", kOther));
  }
  EXPECT_FALSE(m->unchangedOnDisk());
  test::waitFor(m->refreshFromDisk());
  EXPECT_TRUE(m->unchangedOnDisk());
  // A missing file counts as unchanged, since there is no other writer's work in it that a write
  // could cover.
  std::filesystem::remove(file);
  EXPECT_TRUE(m->unchangedOnDisk());
}

// ---- the request and its answer ---------------------------------------------------------------

TEST_F(DeviceIdMigrationTest, AnAcceptedAnswerSwitchesTheInstallationAndTheSignedInUserSignsInAgain) {
  collidedInstallation();
  answers = {accept()};
  EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, "switched");

  ASSERT_EQ(sent.size(), 1u);
  const Sent& s = sent[0];
  EXPECT_EQ(s.url, "https://panel.test/api/v3/client/device/migrate");
  EXPECT_EQ(s.header("X-Device-ID"), kMigrationCollided);
  EXPECT_EQ(s.header("X-Airport-ID"), kMigrationAirport);
  EXPECT_EQ(s.header("Authorization"), "Bearer session-token");
  EXPECT_EQ(s.body["refresh_credential"], "rcr_old");
  EXPECT_EQ(s.body["device_name"], "Windows 11 ADA");
  EXPECT_EQ(s.body["platform"], std::string(net_settings::kPlatformName));
  // The first send uses the local clock without an offset.
  EXPECT_EQ(s.body["timestamp"], kStart);

  EXPECT_EQ(deviceId(), kNewId);
  EXPECT_EQ(store().preferenceText("storage_meta_v1_device_id_tag"), store().diagTagFor(kNewId))
      << "the tag follows the new id";
  EXPECT_FALSE(bundleEntry(kMigrationCollided));
  const auto added = bundleEntry(kNewId);
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["refresh_credential"], "rcr_new");
  // The key from the panel's answer, stored in the new entry, and on the next lines also the one
  // in use; the old entry's key would be 32 bytes of 9.
  EXPECT_EQ((*added)["aes_key"], base64Encode(Bytes(32, 5)));
  EXPECT_EQ((*added)["key_info"]["key_id"], "k-new");
  EXPECT_EQ(keys.cachedKey(), Bytes(32, 5));
  EXPECT_EQ(adopted, kNewId);
  EXPECT_EQ(loginGenerations, 1);
  EXPECT_EQ(sessionResets, 1);

  const auto done = record();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, DeviceIdMigrationState::done);
  // The new entry has no session, so the pass itself went on to the re-login and marked it done.
  // Applying the record alone would leave it pending.
  EXPECT_EQ(done->relogin, DeviceIdMigrationRelogin::done);
  EXPECT_TRUE(done->slotInherited);
  // The digest belongs to the token that the request carried, not to a session under the new id.
  EXPECT_EQ(reloginDigests, std::vector<std::string>{reloginSessionDigest("session-token")});
  EXPECT_TRUE(warned("device_id_migration=switched"));
  EXPECT_TRUE(warned("device_id_migration_relogin=renewed"));
}

TEST_F(DeviceIdMigrationTest, ReplayNowIsResentOnceWithTheSameOperation) {
  collidedInstallation();
  // The panel asks for an immediate resend both times. The first is obeyed, the second becomes a
  // plain replay, so exactly two requests go out.
  answers = {answer(200, R"({"code":4092})"), answer(200, R"({"code":4092})")};
  const auto run = test::waitFor(migration()->runFullPass());
  EXPECT_EQ(run.outcome, "attempt:replay");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("idempotency-key"), sent[1].header("idempotency-key"));
  const auto r = record();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->state, DeviceIdMigrationState::prepared);
  EXPECT_EQ(r->operationId, sent[0].header("idempotency-key"));
  // Two sends within one pass count as one attempt, and the first wait is 600 seconds.
  EXPECT_EQ(r->attempts, 1);
  EXPECT_EQ(r->nextAttemptAt, kStart + 600);
  // The stored body has no timestamp, because each send adds its own to a copy.
  EXPECT_FALSE(r->immutableRequestBody->contains("timestamp"));
}

TEST_F(DeviceIdMigrationTest, AStaleTimestampIsResentOnTheServersClock) {
  collidedInstallation();
  // The Date header is 300 seconds ahead of the test clock, so the resend must carry the start
  // time plus 300.
  answers = {answer(200, R"({"code":1003})", {{"Date", "Tue, 14 Nov 2023 22:18:20 GMT"}}), accept()};
  EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, "switched");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body["timestamp"], kStart + 300);
}

TEST_F(DeviceIdMigrationTest, ALostAnswerIsReplayedWithTheSameOperationAtTheNextStart) {
  collidedInstallation();
  EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, "attempt:replay");  // nothing answers
  const std::string operation = sent.at(0).header("idempotency-key");
  // One second past the 600 that the failed attempt has to wait; any earlier and the pass would
  // skip with a back-off.
  clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStart + 601)));
  answers = {accept()};
  EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, "switched");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].header("idempotency-key"), operation);
  // The same public key means that the stored pair was restored, so the answer can be opened with
  // the private key kept since the first attempt.
  EXPECT_EQ(sent[1].body["public_key"], sent[0].body["public_key"]);
}

// Covers answers that are unreadable, hold a bad field or refuse the request. Each must leave the
// id and the old entry untouched and count one attempt. Only the rate limit keeps the operation
// prepared; the others back off.
TEST_F(DeviceIdMigrationTest, AnswersThatMustNotBeTakenChangeOnlyTheRecord) {
  struct Case {
    const char* name;
    std::function<HttpResponseData(const Sent&)> answer;
    std::string run;
    DeviceIdMigrationState state;
  };
  const std::vector<Case> cases = {
      {"not JSON", answer(200, "<html>captive</html>"), "attempt:route_unavailable", DeviceIdMigrationState::backoff},
      {"upper-case id", accept({{"new_device_id", "FEDCBA9876543210FEDCBA9876543210"}}), "attempt:invalid_response",
       DeviceIdMigrationState::backoff},
      {"key id of a wrong type", accept({{"key_id", 7}}), "attempt:invalid_response", DeviceIdMigrationState::backoff},
      {"expired", accept({{"expires_at", kStart}}), "attempt:invalid_response", DeviceIdMigrationState::backoff},
      {"31-byte key", accept(ordered_json::object(), Bytes(31, 5)), "attempt:invalid_response", DeviceIdMigrationState::backoff},
      {"credential without prefix", accept(ordered_json::object(), Bytes(32, 5), "xyz_new"), "attempt:invalid_response",
       DeviceIdMigrationState::backoff},
      {"rate limited", answer(429, R"({"code":4290})"), "attempt:rate_limited", DeviceIdMigrationState::prepared},
      {"not eligible", answer(403, R"({"code":4060})"), "attempt:not_eligible", DeviceIdMigrationState::backoff},
      {"route unavailable", answer(501, "MIRD_ONLY_ROUTE_UNAVAILABLE"), "attempt:route_unavailable",
       DeviceIdMigrationState::backoff},
  };
  for (const auto& c : cases) {
    // Drops the previous case's record. Its wait would make the next pass skip, and its count
    // would make the final check see more than one attempt.
    writeSlot(kDeviceIdMigrationSlot, std::nullopt);
    collidedInstallation();
    const ordered_json before = *bundleEntry(kMigrationCollided);
    answers = {c.answer};
    EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, c.run) << c.name;
    EXPECT_EQ(deviceId(), kMigrationCollided) << c.name;
    EXPECT_EQ(bundleEntry(kMigrationCollided), before) << c.name;
    EXPECT_FALSE(bundleEntry(kNewId)) << c.name;
    ASSERT_TRUE(record()) << c.name;
    EXPECT_EQ(record()->state, c.state) << c.name;
    EXPECT_EQ(record()->attempts, 1) << c.name;
  }
}

// The refusal is seen from both sides: through a pass it becomes a replay with nothing sent, while
// a direct call to postV3 shows the exception itself.
TEST_F(DeviceIdMigrationTest, ThePostRefusesAnOriginWithoutTls) {
  collidedInstallation();
  origin = "http://panel.test";
  EXPECT_EQ(test::waitFor(migration()->runFullPass()).outcome, "attempt:replay");
  EXPECT_TRUE(sent.empty());
  EXPECT_THROW(test::waitFor(migration()->postV3("/x", {}, ordered_json::object())), StateError);
}

// ---- the switch from every record state ---------------------------------------------------------

class DeviceIdMigrationSwitchTest : public DeviceIdMigrationTest {
 protected:
  // A committed record as the step leaves it, its answer encrypted to its own key pair.
  DeviceIdMigrationRecord committed() {
    // A new pair for each call, so two records made here cannot open each other's answers although
    // both hold the same key and credential.
    const MigrationKeyPair pair = MigrationKeyPair::generate();
    DeviceIdMigrationRecord r;
    r.state = DeviceIdMigrationState::committed;
    r.airport = kMigrationAirport;
    r.from = kMigrationCollided;
    r.kind = "C2";
    r.operationId = "op-1";
    r.operationCreatedAt = kStart;
    r.publicKey = pair.publicKey;
    r.privateKey = keys.encodeRsaPrivateKey(pair.pair.privateKey);
    r.immutableRequestBody = ordered_json{{"device_id", kMigrationCollided}};
    r.sessionDigest = reloginSessionDigest("session-token");
    r.newDeviceId = kNewId;
    r.response = ordered_json{{"key_id", "k-new"},
                              {"expires_at", kStart + 86400},
                              {"algorithm", "AES-256-GCM"},
                              {"encrypted_key", test::oaepEncryptToSpki(pair.publicKey, Bytes(32, 5))},
                              {"encrypted_refresh_credential", test::oaepEncryptToSpki(pair.publicKey, toBytes("rcr_new"))}};
    return r;
  }
  // Goes straight to applyMigration on a new object, past the rules of a pass and without the
  // re-login that follows in a full one.
  std::string apply() { return test::waitFor(migration()->applyMigration(kMigrationAirport)).outcome; }
};

// The store as it stands when the process ends between writing the new id and removing the old
// entry: both entries exist and the record is still committed.
TEST_F(DeviceIdMigrationSwitchTest, ACrashAfterTheIdChangedIsCompleted) {
  const auto r = committed();
  putRecord(r);
  putEntry(kMigrationCollided, entry(kMigrationCollided));
  putEntry(kNewId, *migration()->buildMigratedBundleEntry(r, kMigrationAirport, kNewId));
  setDeviceId(kNewId);
  EXPECT_EQ(apply(), "switched");
  EXPECT_FALSE(bundleEntry(kMigrationCollided));
  EXPECT_EQ(record()->state, DeviceIdMigrationState::done);
  // Only the switch ran here, so the re-login is still owed.
  EXPECT_EQ(record()->relogin, DeviceIdMigrationRelogin::pending);
}

TEST_F(DeviceIdMigrationSwitchTest, AnIdPutBackIsRepaired) {
  DeviceIdMigrationRecord done = committed().asDone(kStart);
  putRecord(done);
  putEntry(kNewId, *migration()->buildMigratedBundleEntry(committed(), kMigrationAirport, kNewId));
  putEntry(kMigrationCollided, entry(kMigrationCollided));
  // The old id and its entry are back although the record says done, as after restoring older
  // data.
  setDeviceId(kMigrationCollided);
  EXPECT_EQ(apply(), "switched");
  EXPECT_EQ(deviceId(), kNewId);
  EXPECT_FALSE(bundleEntry(kMigrationCollided));
  EXPECT_TRUE(warned("device_id_migration=repaired"));
  // The stored record must equal the one before the repair in every field, including its
  // completion time.
  EXPECT_EQ(record()->toJson(), done.toJson());
}

// The record was finished only now, so its age alone would keep it; it goes because there is no
// entry for the new id to switch to.
TEST_F(DeviceIdMigrationSwitchTest, ADoneRecordWithoutItsTargetGoesAtOnce) {
  putRecord(committed().asDone(kStart));
  putEntry(kMigrationCollided, entry(kMigrationCollided));
  setDeviceId(kMigrationCollided);
  EXPECT_EQ(apply(), "skip:target_missing");
  EXPECT_FALSE(record());
  EXPECT_EQ(deviceId(), kMigrationCollided);
}

TEST_F(DeviceIdMigrationSwitchTest, AnEntryAlreadyThereForTheNewIdStays) {
  putRecord(committed());
  putEntry(kMigrationCollided, entry(kMigrationCollided));
  // Has its own credential and a key of 32 bytes of 9, so it can be told apart from what the
  // record's answer would build.
  ordered_json existing = entry(kNewId, "rcr_theirs");
  putEntry(kNewId, existing);
  setDeviceId(kMigrationCollided);
  EXPECT_EQ(apply(), "switched");
  EXPECT_EQ((*bundleEntry(kNewId))["refresh_credential"], "rcr_theirs");
  // The key in use comes from the entry found in the store, not from the answer in the record.
  EXPECT_EQ(keys.cachedKey(), Bytes(32, 9));
}

TEST_F(DeviceIdMigrationSwitchTest, SettledWhenOnlyCleanUpIsLeft) {
  putRecord(committed().asDone(kStart));
  putEntry(kNewId, entry(kNewId));
  putEntry(kMigrationCollided, entry(kMigrationCollided));
  setDeviceId(kNewId);
  EXPECT_EQ(apply(), "settled");
  EXPECT_FALSE(bundleEntry(kMigrationCollided));
  EXPECT_TRUE(record());  // the 7-day rule keeps it
}

// The stored id is neither the old nor the new one, so the record no longer describes this
// installation. The pass stops before it builds an entry, and the record stays committed.
TEST_F(DeviceIdMigrationSwitchTest, AnotherIdOrAnotherWriterChangesNothing) {
  putRecord(committed());
  putEntry(kMigrationCollided, entry(kMigrationCollided));
  setDeviceId(kOther);
  EXPECT_EQ(apply(), "skip:changed");
  EXPECT_FALSE(bundleEntry(kNewId));
  EXPECT_EQ(record()->state, DeviceIdMigrationState::committed);
}

TEST_F(DeviceIdMigrationSwitchTest, AnAnswerThatNoLongerOpensIsAbandoned) {
  auto r = committed();
  // Encrypted to the public key of an unrelated pair, so the record's own private key cannot open
  // it.
  r.response->at("encrypted_key") = test::oaepEncryptToSpki(MigrationKeyPair::generate().publicKey, Bytes(32, 5));
  putRecord(r);
  putEntry(kMigrationCollided, entry(kMigrationCollided));
  setDeviceId(kMigrationCollided);
  EXPECT_EQ(apply(), "attempt:invalid_response");
  EXPECT_EQ(record()->state, DeviceIdMigrationState::backoff);
  // An invalid response waits 86,400 seconds, a full day, where a first replay waits only 600.
  EXPECT_EQ(record()->nextAttemptAt, kStart + 86400);
  EXPECT_EQ(deviceId(), kMigrationCollided);
}

TEST_F(DeviceIdMigrationSwitchTest, ReloginOutcomes) {
  // A session for the new id already exists: the re-login is marked done and not attempted.
  putRecord(committed().asDone(kStart));
  // The helper puts in a session token unless told otherwise, which is what makes this entry
  // signed in.
  ordered_json signedIn = entry(kNewId);
  putEntry(kNewId, signedIn);
  setDeviceId(kNewId);
  test::waitFor(migration()->reloginAfterMigration());
  EXPECT_TRUE(reloginDigests.empty());
  EXPECT_EQ(record()->relogin, DeviceIdMigrationRelogin::done);

  // No session: one re-login with the digest of the session that was sent, never a second.
  putRecord(committed().asDone(kStart));
  // The same entry without a token, so the re-login has to be tried.
  putEntry(kNewId, entry(kNewId, "rcr_new", std::nullopt));
  test::waitFor(migration()->reloginAfterMigration());
  // A new object again, so it is the mark in the stored record, not memory, that prevents a second
  // sign-in.
  test::waitFor(migration()->reloginAfterMigration());
  EXPECT_EQ(reloginDigests, std::vector<std::string>{reloginSessionDigest("session-token")});
  EXPECT_TRUE(warned("device_id_migration_relogin=renewed"));
}

}  // namespace
}  // namespace kq

namespace kq {
namespace {

// The write key's source decides: a keyring store ("canonical") may migrate like a machine-key one.
TEST(DeviceIdMigrationKeyMode, AKeyringStoreIsNotBlocked) {
  test::TempDir dir;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
  test::StoreProcess process{dir.file("shared_preferences.json"), clock, test::ScriptedMachine::ok()};
  // Set before the store is initialized, because the assertion below expects the key source to
  // have been settled by then.
  process.machine.canonical = CanonicalHardwareId{"smbios_uuid", "4C4C4544-0042-3510-8057-B4C04F4A4E32"};
  test::waitFor(process.store->ensureInitialized());
  // Stops the test if the store took another key source, since the check after it would then prove
  // nothing about a keyring store.
  ASSERT_EQ(process.store->keySource(), "canonical");
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  test::ScriptedMachine machine;
  DeviceFingerprint fingerprint{machine, {}};
  DeviceIdMigrationLinks links;
  // Only the airport link is set; the expected result shows that links left empty do not block by
  // themselves.
  links.airportId = [] { return std::string(kMigrationAirport); };
  DeviceIdMigration migration(*process.store, keys, fingerprint, dir.path(), clock, links);
  EXPECT_EQ(migration.blockedReason(), std::nullopt);
}

}  // namespace
}  // namespace kq
