/*
 * Runs the secure store against a temporary preferences file, a scripted hardware probe and a fake
 * clock, and checks what it answers, what it leaves on disk and which diagnostic events it queues.
 * Tests seed the file, build a StoreProcess over it and start the store; another process over the
 * same file stands for the next launch, so whatever survives must come from the file. The cases go
 * from start-up modes and salt repair over key classes, tampering and failed saves to event limits
 * and outbox delivery. One test drives the status object alone, without file or store.
 */
#include "client/secure_storage/secure_storage.h"

#include <gtest/gtest.h>

#include <fstream>

#include <map>
#include <set>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/secure_storage/storage_errors.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::ScriptedMachine;
using test::StoreProcess;


using test::FileSizeCap;

// The file and the clock belong to the test, not to a process, so processes built one after
// another see the same saved state and the same time.
class SecureStorageTest : public ::testing::Test {
 protected:
  // By default the probe finds no hardware id. A second call does not end the first process, so
  // two stores may be alive over one file.
  std::unique_ptr<StoreProcess> process(const HardwareIdOutcome& smbios = ScriptedMachine::absent()) {
    return std::make_unique<StoreProcess>(file, clock, smbios);
  }
  // Starts the store; answers the error text of a failed start, "" on success.
  static std::string start(SecureStorage& store) {
    // Catching here lets a test go on and inspect a store whose start failed, such as its mode and
    // lock detail.
    try {
      test::waitFor(store.ensureInitialized());
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // The set drops order and repeats, so it answers whether a reason is queued, not how often.
  static std::set<std::string> queuedEvents(const SecureStorage& store) {
    std::set<std::string> names;
    for (const auto& e : store.readDiagOutbox()) names.insert(e["reason"].get<std::string>());
    return names;
  }
  // Reads the file rather than asking the store, so a sealed value shows up as its sealed text and
  // a plain one as it was written.
  std::optional<std::string> stored(const std::string& key) const { return test::storedText(file, key); }

  // Must stay declared before file, whose initialiser calls it: members are initialised in
  // declaration order.
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
};

// ---- start-up --------------------------------------------------------------------------------------

TEST_F(SecureStorageTest, StartupStateTable) {
  // The enumerators index the outcomes array below, so both must keep the same order.
  enum Probe { ok, absent, failed };
  struct Row {
    Probe probe;
    bool expected, waived, keyring;
    const char* outcome;  // key source, or "locked:" + lock detail
  };
  // The rows fix the precedence. A readable id wins over the flags, and without one a waiver
  // prevents the lock. With neither, a failed probe locks, while an absent id locks if the store
  // is marked as expecting one or a keyring exists.
  const Row rows[] = {
      {ok, false, false, false, "legacy_full"},        {ok, true, false, false, "legacy_full"},
      {ok, false, true, false, "legacy_full"},         {ok, true, true, true, "legacy_full"},
      {absent, false, false, false, "legacy_absent"},  {absent, true, false, false, "locked:absent_expected"},
      {absent, false, false, true, "locked:absent_expected"}, {absent, true, true, false, "legacy_waived"},
      {absent, false, true, true, "legacy_waived"},    {failed, false, false, false, "locked:smbios_load"},
      {failed, true, false, false, "locked:smbios_load"}, {failed, false, false, true, "locked:smbios_load"},
      {failed, false, true, false, "legacy_waived"},   {failed, true, true, true, "legacy_waived"},
  };
  const HardwareIdOutcome outcomes[] = {ScriptedMachine::ok(), ScriptedMachine::absent(), ScriptedMachine::failed()};
  for (const Row& row : rows) {
    // Without this, the expected mark that an ok probe writes would leak into the next row.
    std::filesystem::remove(file);
    ordered_json seed = ordered_json::object();
    if (row.expected) seed["storage_meta_v1_udid_expected"] = "1";
    if (row.waived) seed["storage_meta_v1_udid_waived"] = R"({"at":1,"detail":"smbios_load"})";
    if (row.keyring) seed["storage_keyring_v1"] = R"({"v":2})";
    test::seedPreferences(file, seed);
    auto p = process(outcomes[row.probe]);
    const std::string error = start(*p->store);
    const std::string name = std::string(row.outcome) + " probe=" + std::to_string(row.probe) +
                             " expected=" + std::to_string(row.expected) + " waived=" + std::to_string(row.waived) +
                             " keyring=" + std::to_string(row.keyring);
    const std::string outcome = row.outcome;
    if (outcome.starts_with("locked:")) {
      // Seven is the length of "locked:", so "locked:absent_expected" leaves "absent_expected".
      const std::string detail = outcome.substr(7);
      EXPECT_EQ(p->store->mode(), StorageKeyMode::locked) << name;
      EXPECT_EQ(error, "SecureStorageLockedException: device identity unavailable (" + detail + ")") << name;
      EXPECT_EQ(p->store->lockDetail(), detail) << name;
      EXPECT_TRUE(queuedEvents(*p->store).count("locked")) << name;
      EXPECT_FALSE(stored("secure_install_salt_v2")) << name;  // a locked start derives and writes nothing
      EXPECT_NE(p->status.describe().find("mode=locked"), std::string::npos) << name;
    } else {
      EXPECT_EQ(error, "") << name;
      EXPECT_EQ(p->store->mode(), StorageKeyMode::legacy) << name;
      EXPECT_EQ(p->store->keySource(), outcome) << name;
      EXPECT_TRUE(p->store->initDone()) << name;
      // A successful start leaves the mirror equal to the salt; the "mirror" row of the salt table
      // shows a later start falling back on it.
      EXPECT_EQ(stored("storage_salt_mirror_v1"), stored("secure_install_salt_v2")) << name;
      // An ok probe marks the hardware id as expected and ends a waiver.
      EXPECT_EQ(stored("storage_meta_v1_udid_expected") == std::optional<std::string>("1"), row.probe == ok || row.expected) << name;
      EXPECT_EQ(stored("storage_meta_v1_udid_waived").has_value(), row.waived && row.probe != ok) << name;
    }
  }
}

// The first process seals device_id without a hardware id. When the probe later fails, that value
// opening under a key made without the id is the proof that lets the store start instead of
// locking.
TEST_F(SecureStorageTest, LockedStoreOpensByProofWithoutHardwareId) {
  {
    auto first = process(ScriptedMachine::absent());  // sealed without a hardware id
    ASSERT_EQ(start(*first->store), "");
    test::waitFor(first->store->write("device_id", "dev-1"));
  }
  auto second = process(ScriptedMachine::failed());
  EXPECT_EQ(start(*second->store), "");
  EXPECT_EQ(second->store->keySource(), "legacy_noid_proven");
  EXPECT_TRUE(queuedEvents(*second->store).count("legacy_noid_proven"));
  EXPECT_EQ(test::waitFor(second->store->read("device_id")), "dev-1");

  test::seedPreferences(file, {{"storage_meta_v1_udid_expected", "1"}});  // a machine that had an id: no proof
  auto third = process(ScriptedMachine::failed());
  // The sealed device_id is still in the file, because seeding adds to what is there. The expected
  // mark alone rules the proof out.
  EXPECT_NE(start(*third->store), "");
  EXPECT_EQ(third->store->mode(), StorageKeyMode::locked);
}

// Follows one store through a lock, a wait that times out and a waiver, then a second process that
// ends the waiver.
TEST_F(SecureStorageTest, WaiverRetryAndWaitWhileLocked) {
  test::seedPreferences(file, {{"storage_meta_v1_udid_expected", "1"}});
  auto p = process(ScriptedMachine::failed());
  EXPECT_NE(start(*p->store), "");
  // Waiting is bounded by the fake clock.
  bool waited = true, done = false;
  // Detached, so the test can move the clock while the wait is pending. The lambda captures
  // nothing and takes its references as parameters, because the closure object is gone after this
  // statement while the coroutine still runs. waited starts as true, so the false checked later
  // must come from the call.
  spawnDetached([](SecureStorage& s, bool& w, bool& d) -> QCoro::Task<void> {
    w = co_await s.waitForUnlock(std::chrono::seconds(15));
    d = true;
  }(*p->store, waited, done));
  // One second short of the 15 second limit, so the wait must still be pending; the next advance
  // reaches the limit exactly.
  clock.advance(std::chrono::seconds(14));
  EXPECT_FALSE(done);
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(done);
  EXPECT_FALSE(waited);

  clock.advance(std::chrono::seconds(30));
  // The waiver unlocks the running store itself; no new process is needed.
  test::waitFor(p->store->waiveDeviceIdentity());
  EXPECT_EQ(p->store->keySource(), "legacy_waived");
  const auto waiver = ordered_json::parse(*stored("storage_meta_v1_udid_waived"));
  // The waiver record keeps the lock detail that was in force when it was given.
  EXPECT_EQ(waiver["detail"], "smbios_load");
  const auto events = p->store->readDiagOutbox();
  const auto late = std::find_if(events.begin(), events.end(), [](const auto& e) { return e["reason"] == "unlocked_late"; });
  ASSERT_NE(late, events.end());
  // The store stayed locked for 14 + 1 + 30 fake seconds, which makes 45000 ms.
  EXPECT_EQ((*late)["fields"]["ms"], 45000);
  EXPECT_EQ(start(*p->store), "");
  // Once unlocked, the wait succeeds without the clock moving.
  EXPECT_TRUE(test::waitFor(p->store->waitForUnlock(std::chrono::seconds(1))));

  // Next start with a readable id: the waiver ends.
  auto next = process(ScriptedMachine::ok());
  EXPECT_EQ(start(*next->store), "");
  EXPECT_FALSE(stored("storage_meta_v1_udid_waived"));
}

TEST_F(SecureStorageTest, RetryAfterTheIdBecomesReadable) {
  // An absent id is kept until the user asks to retry; a failed reading is not kept, so the next
  // call reads again by itself.
  struct Row {
    HardwareIdOutcome first;
    const char* detail;
    bool needsRetry;
  };
  const Row rows[] = {{ScriptedMachine::absent(), "absent_expected", true}, {ScriptedMachine::failed(), "smbios_load", false}};
  for (const Row& row : rows) {
    std::filesystem::remove(file);
    test::seedPreferences(file, {{"storage_meta_v1_udid_expected", "1"}});
    auto p = process(row.first);
    EXPECT_NE(start(*p->store), "") << row.detail;
    EXPECT_EQ(p->store->lockDetail(), row.detail);
    // Changes what the probe answers from here on while the process and its store stay the same,
    // so the two rows differ in whether the earlier answer was kept.
    p->machine.smbios = ScriptedMachine::ok();
    if (row.needsRetry) {
      // Still locked although the id is readable by now, because the absent answer was kept.
      // tryUnlockNow makes the store read again, and the start after it succeeds.
      EXPECT_NE(start(*p->store), "") << row.detail;
      EXPECT_TRUE(test::waitFor(p->store->tryUnlockNow())) << row.detail;
    }
    EXPECT_EQ(start(*p->store), "") << row.detail;
    EXPECT_EQ(p->store->keySource(), "legacy_full") << row.detail;
  }
}

TEST_F(SecureStorageTest, LinuxKeyBasisIgnoresTheFirmwareIdWhoeverRan) {
  // Builds a process whose machine has firmwareId switched off; this stands for a Linux run
  // throughout the test.
  const auto linuxRun = [&] {
    auto p = process(ScriptedMachine::absent());
    p->machine.firmwareId = false;
    return p;
  };
  {
    auto normal = linuxRun();
    ASSERT_EQ(start(*normal->store), "");
    test::waitFor(normal->store->write("device_id", "dev-1"));
  }
  {
    // A run with root rights of a build that still read the firmware id on Linux: keyed to the
    // id, and the store marked as expecting it.
    auto root = process(ScriptedMachine::ok());
    ASSERT_EQ(start(*root->store), "");
    test::waitFor(root->store->write("auth_api_token", "root-token"));
    ASSERT_EQ(stored("storage_meta_v1_udid_expected"), "1");
  }
  // Taken before the next run, so the last check can show that the sealed text was neither
  // rewritten nor removed.
  const auto sealedUnderTheId = stored("secure_auth_api_token");
  auto p = linuxRun();
  ASSERT_EQ(start(*p->store), "");
  // The root run left the expected mark behind, and with an absent id that mark locks the store in
  // StartupStateTable. With firmwareId off it must not, or one root run would shut out later
  // normal ones.
  EXPECT_EQ(p->store->keySource(), "legacy_absent");
  EXPECT_EQ(test::waitFor(p->store->read("device_id")), "dev-1");
  // What was sealed under the firmware id no Linux run can open; it is left as it is.
  EXPECT_EQ(test::waitFor(p->store->readWithState("auth_api_token")).state, StoredValueState::unreadable);
  EXPECT_EQ(stored("secure_auth_api_token"), sealedUnderTheId);
}

// ---- access ------------------------------------------------------------------------------------

TEST_F(SecureStorageTest, ReadWriteTablePerKeyClassAndState) {
  struct Row {
    bool locked;
    const char* key;
    const char* expect;  // "plain", "sealed", "dropped", "refused"
  };
  // While locked, ui_theme works as usual, airport_config loses its write without an error, and
  // the token and subscription keys throw. Ready stores differ between keys in whether the saved
  // text is sealed.
  const Row rows[] = {
      {false, "ui_theme", "plain"},      {false, "airport_config", "sealed"}, {false, "auth_api_token", "sealed"},
      {true, "ui_theme", "plain"},       {true, "airport_config", "dropped"}, {true, "auth_api_token", "refused"},
      {true, "user_subscriptions", "refused"},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(file);
    if (row.locked) test::seedPreferences(file, {{"storage_meta_v1_udid_expected", "1"}});
    auto p = process(row.locked ? ScriptedMachine::failed() : ScriptedMachine::ok());
    // The error text is ignored on purpose, since the locked rows are expected to fail here.
    start(*p->store);
    SecureStorage& s = *p->store;
    const std::string key = row.key, expect = row.expect, pref = "secure_" + key;
    const std::string name = key + (row.locked ? " locked" : " ready");
    // Reads and existence checks throw as well as writes, so a caller cannot take a locked value
    // for a missing one and act on that.
    if (expect == "refused") {
      EXPECT_THROW(test::waitFor(s.write(key, "v")), DeviceIdentityUnavailable) << name;
      EXPECT_THROW(test::waitFor(s.read(key)), DeviceIdentityUnavailable) << name;
      EXPECT_THROW(test::waitFor(s.readWithState(key)), DeviceIdentityUnavailable) << name;
      EXPECT_THROW(test::waitFor(s.containsKey(key)), DeviceIdentityUnavailable) << name;
      EXPECT_THROW(test::waitFor(s.remove(key)), DeviceIdentityUnavailable) << name;
      EXPECT_FALSE(stored(pref)) << name;
      continue;
    }
    test::waitFor(s.write(key, "value-1"));
    // The write returned normally, so its loss shows in the warning count and the queued event.
    // The value then reads as absent, not as unreadable.
    if (expect == "dropped") {
      EXPECT_FALSE(stored(pref)) << name;
      EXPECT_EQ(test::waitFor(s.read(key)), std::nullopt) << name;
      EXPECT_EQ(test::waitFor(s.readWithState(key)).state, StoredValueState::absent) << name;
      EXPECT_EQ(p->status.warningCount("locked_write_dropped[" + key + "]"), 1) << name;
      EXPECT_TRUE(queuedEvents(s).count("locked_write_dropped")) << name;
      continue;
    }
    if (expect == "plain") {
      EXPECT_EQ(stored(pref), "value-1") << name;
    } else {
      EXPECT_TRUE(stored(pref)->starts_with("ENCv3:")) << name;
    }
    EXPECT_EQ(test::waitFor(s.read(key)), "value-1") << name;
    const StorageReadResult result = test::waitFor(s.readWithState(key));
    EXPECT_EQ(result.state, StoredValueState::value) << name;
    EXPECT_EQ(result.value, "value-1") << name;
    EXPECT_TRUE(test::waitFor(s.containsKey(key))) << name;
    // Removal has to clear the saved entry too, and the key then counts as absent again.
    test::waitFor(s.remove(key));
    EXPECT_FALSE(stored(pref)) << name;
    EXPECT_EQ(test::waitFor(s.readWithState(key)).state, StoredValueState::absent) << name;
  }
}

TEST_F(SecureStorageTest, SealedValueFormsAndVariants) {
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  SecureStorage& s = *p->store;
  test::waitFor(s.write("auth_api_token", ""));
  const std::string empty = *stored("secure_auth_api_token");
  // Skips the six characters of "ENCv3:". An empty text still seals to 28 bytes, so 28 is the
  // fixed overhead, and the tampering test uses 27 bytes as too short.
  EXPECT_EQ(base64Decode(empty.substr(6))->size(), 28u);
  // An empty string is a value of its own and must not come back as nullopt.
  EXPECT_EQ(test::waitFor(s.read("auth_api_token")), "");

  test::waitFor(s.write("auth_api_token", "same"));
  const std::string first = *stored("secure_auth_api_token");
  test::waitFor(s.write("auth_api_token", "same"));
  EXPECT_NE(*stored("secure_auth_api_token"), first);  // a fresh nonce each time
  EXPECT_EQ(test::waitFor(s.read("auth_api_token")), "same");

  // Includes 0 and values above 127, which would suffer if the bytes were handled as C strings or
  // plain text.
  const Bytes bytes{0, 1, 2, 250, 255};
  test::waitFor(s.writeBytes("security_master_key", bytes));
  EXPECT_EQ(test::waitFor(s.readBytes("security_master_key")), bytes);
  // The text is stored without complaint and fails later, in the byte decoding, where readBytes
  // answers nullopt instead of throwing.
  test::waitFor(s.write("security_master_key", "not base64!"));
  EXPECT_EQ(test::waitFor(s.readBytes("security_master_key")), std::nullopt);

  test::waitFor(s.writeJson("airport_config", ordered_json{{"service_id", "A"}}));
  EXPECT_EQ((*test::waitFor(s.readJsonMap("airport_config")))["service_id"], "A");
  // Valid JSON but an array, so the map reader answers nullopt.
  test::waitFor(s.write("airport_config", "[1,2]"));
  EXPECT_EQ(test::waitFor(s.readJsonMap("airport_config")), std::nullopt);

  // The old keystream format opens only with its mac.
  const Bytes v1Key(32, 0x42);
  // Builds a payload by hand: a 16-byte iv, the encrypted text, then a mac. cipher still holds the
  // plain text here and is encrypted in the loop.
  Bytes iv(16, 7), cipher = toBytes("hello");
  Bytes ivCipher = iv;
  // XORs each byte with the HMAC of the iv followed by four zero bytes. One HMAC gives 32 bytes
  // and "hello" needs 5, so index j stays in range; a text longer than 32 bytes would need further
  // blocks.
  for (std::size_t j = 0; j < cipher.size(); ++j) {
    Bytes input = iv;
    for (std::uint8_t b : {0, 0, 0, 0}) input.push_back(b);
    ivCipher.push_back(cipher[j] ^ CryptoService::hmacSha256(v1Key, input)[j]);
  }
  Bytes payload = ivCipher;
  // The mac covers iv and ciphertext together, 16 + 5 = 21 bytes, so the whole payload comes to 21
  // + 32 = 53 bytes.
  const Bytes mac = CryptoService::hmacSha256(v1Key, ivCipher);
  payload.insert(payload.end(), mac.begin(), mac.end());
  EXPECT_EQ(sealed_value::openLegacyV1(v1Key, "ENC:" + base64Encode(payload)), "hello");
  // Index 20 is the last ciphertext byte, 16 + 4. The mac bytes stay as they were and no longer
  // match.
  payload[20] ^= 1;
  EXPECT_EQ(sealed_value::openLegacyV1(v1Key, "ENC:" + base64Encode(payload)), std::nullopt);
  // One byte short of a 16-byte iv plus a 32-byte mac, so not even an empty text would fit.
  EXPECT_EQ(sealed_value::openLegacyV1(v1Key, "ENC:" + base64Encode(Bytes(47, 1))), std::nullopt);
}

TEST_F(SecureStorageTest, TamperedValuesAreRefusedAndKept) {
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  SecureStorage& s = *p->store;
  test::waitFor(s.write("auth_api_token", "secret-token"));
  test::waitFor(s.write("user_id", "42"));
  const std::string good = *stored("secure_auth_api_token");
  const std::string body = good.substr(6);
  // Changes one character after the six-character prefix; i counts within body. Swapping in A or B
  // keeps the text valid base64, so the refusal comes from the seal and not from decoding.
  const auto flipAt = [&](std::size_t i) {
    std::string t = good;
    t[6 + i] = t[6 + i] == 'A' ? 'B' : 'A';
    return t;
  };
  const Bytes payload = *base64Decode(body);
  // Sealed for the right preference key but with a different sealing key, which separates this
  // case from the value copied from another entry.
  const std::string wrongKey = sealed_value::seal(Bytes(32, 9), "secret-token", "secure_auth_api_token");
  struct Row { const char* name; ordered_json stored; };
  // "secret-token" has 12 bytes, so the payload is 12 + 28 = 40 bytes and body has 56 characters.
  // Character 20 then falls in payload byte 15, and character 50 at about byte 37, near the end.
  // The copied row fails although it was sealed with the same key, because the preference key is
  // part of the seal.
  const Row rows[] = {
      {"ciphertext changed", flipAt(20)},
      {"tag changed", flipAt(body.size() - 6)},
      {"truncated below 28 bytes", "ENCv3:" + base64Encode(Bytes(payload.begin(), payload.begin() + 27))},
      {"truncated tag", "ENCv3:" + base64Encode(Bytes(payload.begin(), payload.end() - 1))},
      {"copied from another key", *stored("secure_user_id")},
      {"sealed under another key", wrongKey},
      {"not base64", "ENCv3:%%%%"},
      {"legacy v2 without its key", "ENCv2:" + body},
      {"not sealed", "plain text"},
      {"wrong type", 5},
  };
  for (const Row& row : rows) {
    test::seedPreferences(file, {{"secure_auth_api_token", row.stored}});
    auto q = process(ScriptedMachine::ok());  // a new process reads the tampered file
    ASSERT_EQ(start(*q->store), "") << row.name;
    // read gives nullopt for a missing and for an unreadable value alike; readWithState is what
    // tells them apart.
    EXPECT_EQ(test::waitFor(q->store->read("auth_api_token")), std::nullopt) << row.name;
    EXPECT_EQ(test::waitFor(q->store->readWithState("auth_api_token")).state, StoredValueState::unreadable) << row.name;
    // The refused text must stay untouched in the file. The row holding a number is left out
    // because the comparison is between texts.
    if (row.stored.is_string()) { EXPECT_EQ(stored("secure_auth_api_token"), row.stored.get<std::string>()) << row.name; }
    // The neighbour sealed by the first process still opens, so one damaged entry does not affect
    // another.
    EXPECT_EQ(test::waitFor(q->store->read("user_id")), "42") << row.name;
  }
  // The counterpart to the rows above: a key without an entry is absent, not unreadable.
  EXPECT_EQ(test::waitFor(s.readWithState("never_written")).state, StoredValueState::absent);
}

TEST_F(SecureStorageTest, FailedWriteKeepsThePreviousValueAndTheFileMode) {
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  test::waitFor(p->store->write("auth_api_token", "first"));
  // The mask covers owner, group and others, so the file must be readable and writable by its
  // owner and closed to everybody else.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string error;
  try {
    // The salts and the sealed value already need more than 64 bytes, so saving the file fails.
    // The cap lives in the try block and is gone before the checks below.
    const FileSizeCap cap(64);
    test::waitFor(p->store->write("auth_api_token", "second"));
  } catch (const StateError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, "storage recovery write failed");
  // Checks the running store, which must not serve a value it failed to save; the new process
  // after it checks the file itself.
  EXPECT_EQ(test::waitFor(p->store->read("auth_api_token")), "first");
  auto next = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*next->store), "");
  EXPECT_EQ(test::waitFor(next->store->read("auth_api_token")), "first");
}

TEST_F(SecureStorageTest, FailedRemoveFailsAndTheValueStays) {
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  // One sealed and one plain key, so both kinds of entry go through a failed removal.
  const std::map<std::string, std::string> values = {{"auth_api_token", "token"}, {"ui_theme", "dark"}};
  for (const auto& [key, value] : values) test::waitFor(p->store->write(key, value));
  for (const auto& [key, value] : values) {
    std::string error;
    try {
      // Made anew for each key and scoped to the try block, so the cap covers the removal but not
      // the read that follows.
      const FileSizeCap cap(64);
      test::waitFor(p->store->remove(key));
    } catch (const StateError& e) {
      error = e.message();
    }
    EXPECT_EQ(error, "storage recovery write failed") << key;
    EXPECT_EQ(test::waitFor(p->store->read(key)), value) << key;
  }
  // As the error says: the values are still there, also for the next process.
  auto next = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*next->store), "");
  for (const auto& [key, value] : values) EXPECT_EQ(test::waitFor(next->store->read(key)), value) << key;
}

TEST_F(SecureStorageTest, WaivedDeviceIdFallsBackToProvisional) {
  test::seedPreferences(file, {{"storage_meta_v1_udid_waived", R"({"at":1,"detail":"x"})"}});
  auto p = process(ScriptedMachine::failed());
  ASSERT_EQ(start(*p->store), "");
  ASSERT_EQ(p->store->keySource(), "legacy_waived");
  // Written under its own key while device_id has no entry yet, so the next read has to take the
  // fallback.
  test::waitFor(p->store->write("device_id_provisional", "prov-1"));
  EXPECT_EQ(test::waitFor(p->store->read("device_id")), "prov-1");  // missing
  // Four base64 characters decode to 3 bytes, far below the 28 a sealed value needs. The entry
  // therefore exists but cannot be opened, the second way into the fallback.
  test::seedPreferences(file, {{"secure_device_id", "ENCv3:AAAA"}});
  auto q = process(ScriptedMachine::failed());
  ASSERT_EQ(start(*q->store), "");
  EXPECT_EQ(test::waitFor(q->store->read("device_id")), "prov-1");  // unreadable
}

TEST_F(SecureStorageTest, SealGateNeedsAWriteKey) {
  auto p = process(ScriptedMachine::ok());
  try {
    // The store was built but not started, so it holds no write key yet. seal has to throw here
    // rather than return something a caller might save.
    p->store->seal("v", "secure_user_id");
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "secure storage has no write key");
  }
}

// ---- keys --------------------------------------------------------------------------------------

TEST_F(SecureStorageTest, InstallSaltRepairTable) {
  // Two different salts, so the one the store ends with shows which copy it came from.
  const Bytes saltA(32, 0xA1), saltB(32, 0xB2);
  // Valid base64 but one byte short of a 32-byte salt, so it decodes as text and is refused as a
  // salt.
  const std::string bad31 = base64Encode(Bytes(31, 3));
  struct Row {
    const char* name;
    ordered_json seed;
    const char* outcome;
    std::optional<Bytes> salt;  // the salt the store ends with, when known beforehand
    const char* event;
  };
  // A good salt is used as it stands, a damaged or missing one is taken from the mirror or the
  // recovery record, and a new one is minted when neither helps. Minting counts as "ok" in an
  // empty store but as "reminted" when sealed values exist, since a new salt gives a key that
  // cannot open them.
  const Row rows[] = {
      {"valid", {{"secure_install_salt_v2", base64Encode(saltA)}}, "ok", saltA, nullptr},
      {"mirror", {{"storage_salt_mirror_v1", base64Encode(saltA)}}, "mirror", saltA, "salt_mirror_restored"},
      {"recovery", {{"secure_install_salt_v2", bad31}, {"storage_salt_recovery_v1", ordered_json{{"salt", base64Encode(saltB)}}.dump()}},
       "recovery", saltB, nullptr},
      {"bad recovery record", {{"storage_salt_recovery_v1", "{not json"}}, "ok", std::nullopt, nullptr},
      {"fresh", ordered_json::object(), "ok", std::nullopt, nullptr},
      {"wrong-typed salt", {{"secure_install_salt_v2", true}}, "ok", std::nullopt, nullptr},
      {"minted over ciphertext",
       {{"secure_user_id", "ENCv3:x"}, {"secure_device_id", "ENCv3:y"}, {"secure_auth_api_token", "ENC:z"}, {"secure_ui", "plain"}},
       "reminted", std::nullopt, "salt_reminted_with_ciphertext"},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(file);
    test::seedPreferences(file, row.seed);
    const auto before = stored("storage_salt_recovery_v1");
    auto p = process(ScriptedMachine::ok());
    ASSERT_EQ(start(*p->store), "") << row.name;
    EXPECT_EQ(p->store->saltOutcome(), row.outcome) << row.name;
    // Decoded from the file, so this is the salt the next start would find.
    const auto salt = decodeInstallSalt(stored("secure_install_salt_v2"));
    ASSERT_TRUE(salt) << row.name;
    if (row.salt) { EXPECT_EQ(*salt, *row.salt) << row.name; }
    EXPECT_EQ(p->store->currentSaltTag(), saltTag(*salt)) << row.name;
    const auto events = queuedEvents(*p->store);
    if (row.event) { EXPECT_TRUE(events.count(row.event)) << row.name; }
    // A row that expects no event must not report sealed values left behind by a new salt.
    EXPECT_FALSE(events.count("salt_reminted_with_ciphertext") && !row.event) << row.name;
    // Of these rows only "valid" combines the outcome "ok" with a known salt. Nothing was repaired
    // there, so the recovery record must be as it was before the start.
    if (std::string(row.outcome) == "ok" && row.salt) { EXPECT_EQ(stored("storage_salt_recovery_v1"), before) << row.name; }
    // The salt was put back from the mirror, not replaced, so there is no earlier content to
    // record.
    if (std::string(row.name) == "mirror") { EXPECT_FALSE(stored("storage_salt_recovery_v1")) << row.name; }
    // What the salt key held, as JSON text: the 31-byte text keeps its quotes, a missing entry
    // becomes null and the wrong-typed one true.
    const std::map<std::string, std::string> previousText = {
        {"recovery", ordered_json(bad31).dump()}, {"fresh", "null"}, {"wrong-typed salt", "true"}};
    if (const auto expected = previousText.find(row.name); expected != previousText.end()) {
      // The record's "previous" opens under the new machine key to what the salt key held.
      const auto record = ordered_json::parse(*stored("storage_salt_recovery_v1"));
      EXPECT_EQ(decodeInstallSalt(record["salt"].get<std::string>()), salt) << row.name;
      const Bytes key = test::waitFor(p->store->machineKey());
      // Opening takes the key made from the salt now in use and the record's own preference key,
      // so the earlier content is kept sealed, not in the clear.
      const auto previous = sealed_value::openWith(key, record["previous"].get<std::string>(),
                                                   "storage_salt_recovery_v1", sealed_value::kV3);
      EXPECT_EQ(previous, expected->second) << row.name;
    }
  }
  const auto events = queuedEvents(*process(ScriptedMachine::ok())->store);
  (void)events;
}

TEST_F(SecureStorageTest, LostSaltWriteRecoversTheSameSaltAndValues) {
  {
    auto p = process(ScriptedMachine::ok());
    ASSERT_EQ(start(*p->store), "");
    test::waitFor(p->store->write("auth_api_token", "kept"));
  }
  // As if the process died between the recovery record and the salt write, with no mirror yet.
  PreferencesStore prefs(file);
  prefs.load();
  // Salt and mirror both go, which leaves the recovery record from the first minting as the last
  // source of the salt.
  prefs.remove("secure_install_salt_v2");
  prefs.remove("storage_salt_mirror_v1");
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  EXPECT_EQ(p->store->saltOutcome(), "recovery");
  // The value opens only under the key made from the original salt, so this shows that the salt is
  // the same and not a fresh one.
  EXPECT_EQ(test::waitFor(p->store->read("auth_api_token")), "kept");
}

TEST_F(SecureStorageTest, DerivationCounts) {
  auto first = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*first->store), "");
  EXPECT_EQ(first->store->kdfStats().started, 1);  // the minted salt's key is the write key
  // Forty operations on a sealed key, enough to show up in the count if each of them derived a
  // key.
  for (int i = 0; i < 20; ++i) test::waitFor(first->store->write("auth_api_token", "v" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) test::waitFor(first->store->read("auth_api_token"));
  EXPECT_EQ(first->store->kdfStats().started, 1);  // sealed reads and writes derive nothing
  EXPECT_EQ(first->store->kdfStats().implementations, std::set<std::string>{"quib"});

  // Two requests for the same parts while one runs share the run.
  auto a = first->store->deriveMachineKey({"x", "linux"});
  auto b = first->store->deriveMachineKey({"x", "linux"});
  // Neither task has been awaited yet. The first call already has its derivation running and the
  // second, with equal parts, joins it instead of starting another.
  EXPECT_EQ(first->store->kdfStats().inFlight, 1);
  EXPECT_EQ(test::waitFor(std::move(a)), test::waitFor(std::move(b)));
  // One more than before, although two tasks were awaited.
  EXPECT_EQ(first->store->kdfStats().started, 2);

  auto second = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*second->store), "");
  // The new process has its own count. It finds a valid salt in the file and needs a single
  // derivation for it.
  EXPECT_EQ(second->store->kdfStats().started, 1);
}

// ---- status and events ---------------------------------------------------------------------------

TEST(SecureStorageStatusTest, WarningsAndStatusLine) {
  // A local object rather than instance(), so it begins empty and leaves nothing behind for other
  // tests.
  SecureStorageStatus status;
  std::vector<std::string> crumbs;
  status.setBreadcrumbSink([&](const std::string& t) { crumbs.push_back(t); });
  // Seventeen texts against a limit of 16: w16 pushes out w0, which makes w1 the oldest.
  for (int i = 0; i < 17; ++i) EXPECT_TRUE(status.noteWarning("w" + std::to_string(i)));
  EXPECT_EQ(status.warnings().size(), 16u);
  EXPECT_EQ(status.warnings().front(), "w1");
  // w5 is still held, so its count goes to 2 and no breadcrumb follows; the total stays at 17.
  EXPECT_FALSE(status.noteWarning("w5"));
  EXPECT_EQ(status.warningCount("w5"), 2);
  EXPECT_EQ(crumbs.size(), 17u);

  SecureStorageStatus::Fields locked;
  locked.mode = "locked";
  locked.id = "smbios:failed:12";
  locked.lock = "smbios_load";
  locked.launch = "0011aabb";
  status.update(locked);
  locked.id = "smbios:failed:40";  // timing alone is no new state
  status.update(locked);
  // Seventeen warnings and one key state. Both updates give the same signature, because the id is
  // cut at its first colon and leaves "smbios" each time.
  EXPECT_EQ(crumbs.size(), 18u);
  // The line is built from the latest fields, so it shows 40 even though that update made no
  // breadcrumb.
  EXPECT_EQ(status.describe(), "mode=locked id=smbios:failed:40 kr=- lk=0 q=0 lock=smbios_load host=-/pin=- launch=0011aabb");
  // Makes the line longer than the limit of 200, so describe has to cut it.
  locked.lock = std::string(250, 'x');
  status.update(locked);
  EXPECT_EQ(status.describe().size(), 200u);

  EXPECT_EQ(classifyHostName(std::nullopt), "none");
  EXPECT_EQ(classifyHostName("LocalHost"), "localhost");
  EXPECT_EQ(classifyHostName("box.local"), "mdns_local");
  // Four numbers joined by dashes count like a dotted address, although the name has no dot.
  EXPECT_EQ(classifyHostName("ip-10-0-0-1"), "ip_like");
  EXPECT_EQ(classifyHostName("a.example.org"), "dns_fqdn");
  EXPECT_EQ(classifyHostName("workstation"), "bare");
}

TEST_F(SecureStorageTest, StorageEventLimits) {
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  SecureStorage& s = *p->store;
  // The null field n is passed on purpose: the fields check below shows that it is left out of the
  // queued event.
  EXPECT_TRUE(test::waitFor(s.recordStorageEvent("state_backup", ordered_json{{"key", "user_id"}, {"n", nullptr}})));
  EXPECT_FALSE(test::waitFor(s.recordStorageEvent("state_backup")));  // once per process
  const auto outbox = s.readDiagOutbox();
  // The newest event is at the back. The list is held in outbox, so this reference into it stays
  // valid for the checks that follow.
  const auto& e = outbox.back();
  EXPECT_EQ(e["reason"], "state_backup");
  EXPECT_EQ(e["launch_id"], s.launchId());
  EXPECT_EQ(e["event_time_utc"], "2026-01-01T00:00:00.000Z");
  EXPECT_EQ(e["app_version"], "1.2.52+862");
  EXPECT_EQ(e["fields"], (ordered_json{{"key", "user_id"}}));

  auto sameDay = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*sameDay->store), "");
  // This process has recorded nothing itself, so the refusal must come from the day record in the
  // file.
  EXPECT_FALSE(test::waitFor(sameDay->store->recordStorageEvent("state_backup")));  // once per UTC day
  int queued = 0;
  // Adds 1 for each accepted name. state_backup already took one of today's 12 places, so at most
  // 11 of these 14 can pass.
  for (int i = 0; i < 14; ++i) queued += test::waitFor(sameDay->store->recordStorageEvent("name_" + std::to_string(i)));
  // _count covers the names of the whole day, from both processes. Taking off those queued in the
  // loop leaves the ones counted before it, so the sum below comes to _count itself.
  const int alreadyToday = int(ordered_json::parse(*stored("storage_meta_v1_nonfatal_days"))["_count"]) - queued;
  EXPECT_EQ(queued + alreadyToday, 12);  // the daily cap of distinct names

  // The clock began at midnight UTC on 2026-01-01, so 24 hours lead to 2026-01-02 and both the
  // per-name and the daily limit start over.
  clock.setNow(clock.now() + std::chrono::hours(24));
  auto nextDay = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*nextDay->store), "");
  EXPECT_TRUE(test::waitFor(nextDay->store->recordStorageEvent("state_backup")));
  const auto days = ordered_json::parse(*stored("storage_meta_v1_nonfatal_days"));
  EXPECT_FALSE(days.contains("name_0"));  // earlier days are dropped
  EXPECT_EQ(days["_day"], "2026-01-02");
}

TEST_F(SecureStorageTest, OutboxKeepsThirtyTwoAndFlushesInOrder) {
  ordered_json outbox = ordered_json::array();
  // Fills the outbox to its limit with old0 to old31, so the next event has to push one out.
  for (int i = 0; i < 32; ++i) outbox.push_back({{"id", "old" + std::to_string(i)}, {"reason", "r"}});
  test::seedPreferences(file, {{"storage_meta_v1_diag_outbox", outbox.dump()}});
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  SecureStorage& s = *p->store;
  EXPECT_TRUE(test::waitFor(s.recordStorageEvent("state_restored")));
  auto events = s.readDiagOutbox();
  ASSERT_EQ(events.size(), 32u);
  // The new event made 33, and old0 as the oldest was dropped to get back to 32.
  EXPECT_EQ(events.front()["id"], "old1");

  std::vector<std::string> seen;
  bool accept = false;
  // Refers to seen and accept instead of copying them, so the test can change the answer later
  // without installing another sink. Both must outlive the flushes.
  p->status.installEventSink([&](ordered_json event) -> QCoro::Task<bool> {
    seen.push_back(event["id"].get<std::string>());
    co_return accept;
  });
  test::drainEvents();  // installing the sink starts a flush
  // A refusal ends the flush: one event was offered, the oldest, and the remaining 31 were not
  // tried.
  EXPECT_EQ(seen, std::vector<std::string>{"old1"});
  EXPECT_EQ(s.readDiagOutbox().size(), 32u);  // all stay queued
  accept = true;
  // Cleared so that the 32 below counts this flush alone; old1 has to be offered a second time,
  // because it was refused before.
  seen.clear();
  test::waitFor(s.flushDiagOutbox());
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(seen.front(), "old1");
  // An emptied outbox loses its entry in the file altogether instead of staying as an empty list.
  EXPECT_FALSE(stored("storage_meta_v1_diag_outbox"));
}

TEST_F(SecureStorageTest, AcceptedEventsLeaveTheOutboxWhateverTheirId) {
  // Left by another writer: ids that are not text, or missing.
  const ordered_json outbox = ordered_json::array(
      {{{"id", 5}, {"reason", "r"}}, {{"reason", "r"}}, {{"id", "ab12cd34"}, {"reason", "r"}}});
  test::seedPreferences(file, {{"storage_meta_v1_diag_outbox", outbox.dump()}});
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  // Lets work left over from the start run before a sink exists, so the deliveries counted below
  // come after the installation.
  test::drainEvents();
  int delivered = 0;
  p->status.installEventSink([&](ordered_json) -> QCoro::Task<bool> {
    ++delivered;
    co_return true;
  });
  test::drainEvents();
  // The number, the missing id and the text id each count as delivered once. Clearing accepted
  // events must therefore not depend on finding a text id in them.
  EXPECT_EQ(delivered, 3);
  EXPECT_FALSE(stored("storage_meta_v1_diag_outbox"));
  test::waitFor(p->store->flushDiagOutbox());
  EXPECT_EQ(delivered, 3);  // nothing is handed over twice
}

TEST_F(SecureStorageTest, FlushAfterAnUnreadablePreferencesFileStillRuns) {
  test::seedPreferences(file, {{"storage_meta_v1_diag_outbox", R"([{"id":"ab12cd34","reason":"r"}])"}});
  auto p = process(ScriptedMachine::ok());
  ASSERT_EQ(start(*p->store), "");
  test::drainEvents();
  // Keeps the whole intact file in memory, because the test damages it on disk and has to put the
  // same content back.
  const std::string good = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  // The temporary stream closes at the end of the statement, so the damaged text is on disk before
  // the reload reads it.
  std::ofstream(file) << "{damaged";
  EXPECT_ANY_THROW(p->prefs.reload());
  int delivered = 0;
  p->status.installEventSink([&](ordered_json) -> QCoro::Task<bool> {
    ++delivered;
    co_return true;
  });
  test::drainEvents();  // the flush finds the file unreadable
  EXPECT_EQ(delivered, 0);
  std::ofstream(file) << good;
  p->prefs.reload();
  // The failed flush must not leave the store believing that one is still running, or this call
  // would deliver nothing. The event is still queued because the restored file contains it.
  test::waitFor(p->store->flushDiagOutbox());
  EXPECT_EQ(delivered, 1);
  EXPECT_FALSE(stored("storage_meta_v1_diag_outbox"));
}

}  // namespace
}  // namespace kq
