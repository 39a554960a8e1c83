/*
 * Tests the keyring on two levels: entries and key lists built in memory, and whole store starts
 * over a seeded preferences file. A start test seals or seeds values, starts the store, then
 * compares its reported status with the text actually stored, and often starts once more to show
 * that the result lasts. The number of key derivations started tells whether a sweep or a search
 * ran. Where a different host name is needed, the start runs in a child process over the same
 * file.
 */
#include "client/secure_storage/storage_keyring.h"

#include <gtest/gtest.h>

#include "client/secure_storage/storage_key_candidate.h"
#include "client/secure_storage/testing/keyring_fixture.h"
#include "tools/test_support/child_run.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::KeyringFixture;
using test::kBundle;

// ---- keyring documents -------------------------------------------------------------------------

class StorageKeyring : public KeyringFixture {};

TEST_F(StorageKeyring, KeyringLimitsAndDamagedCopies) {
  // Five entries of other key-encryption keys, oldest first by "created_at": 10, 20, 30, 40, 50.
  ordered_json five = ordered_json::array();
  // The entries are listed out of time order, so that eviction by position would show: dropping
  // the first two would remove the times 10 and 50 and not 10 and 20.
  for (const auto& [kid, at] : std::vector<std::pair<std::string, int>>{
           {"0000000a", 10}, {"0000000e", 50}, {"0000000b", 20}, {"0000000d", 40}, {"0000000c", 30}})
    five.push_back({{"kid", kid}, {"created_at", at}, {"keep", "as is"}});
  struct Row {
    const char* name;
    std::optional<std::string> first, second;
    const char* outcome;
    const char* mode;
    // Kids of each copy after the start, "" for the store's own; none: the copy stays as it was.
    std::optional<std::vector<std::string>> firstKids, secondKids;
  };
  // "note" and "keep" are members the keyring code doesn't use; they show that a rewrite carries
  // over what it doesn't know.
  const std::string fiveText = ordered_json{{"v", 1}, {"entries", five}, {"note", "kept"}}.dump();
  // With the store's own entry the first row has six, two above the limit, so 0000000a (10) and
  // 0000000b (20) go and the others keep their order. A copy with a wrong "v" is left alone, while
  // text that doesn't parse is replaced. With both copies damaged there is nowhere to write, and
  // the store runs without the keyring.
  const Row rows[] = {
      {"five other entries", fiveText, std::nullopt, "created:fresh", "wrap",
       std::vector<std::string>{"0000000e", "0000000d", "0000000c", ""},
       std::vector<std::string>{"0000000e", "0000000d", "0000000c", ""}},
      {"damaged first copy", R"({"v":2})", std::nullopt, "created:fresh", "wrap", std::nullopt,
       std::vector<std::string>{""}},
      {"unparsable first copy", "not json", R"({"v":1,"entries":[]})", "created:fresh", "wrap",
       std::vector<std::string>{""}, std::vector<std::string>{""}},
      {"both copies damaged", R"({"v":2})", R"({"v":"1"})", "disabled", "legacy_full", std::nullopt, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The previous row's file has to go, or its keyring entries would be found by this row's
    // start.
    std::filesystem::remove(file);
    SetUp();
    ordered_json seed = ordered_json::object();
    if (row.first) seed["storage_keyring_v1"] = *row.first;
    if (row.second) seed["storage_keyring_v1_b"] = *row.second;
    test::seedPreferences(file, seed);

    auto p = start();
    EXPECT_EQ(p->store->keyringStatus(), row.outcome);
    EXPECT_EQ(p->store->modeLabel(), row.mode);
    // The fallback covers a store without a kid, as may happen in the disabled row, whose
    // expectations don't use it.
    const std::string kid = p->store->keyringKid().value_or("-");
    const StorageKeyringPair pair = storedPair();
    const auto expectCopy = [&](const char* key, const std::optional<std::string>& seeded,
                                const std::optional<std::vector<std::string>>& expected,
                                const StorageKeyringPair::Copy& copy) {
      if (!expected) {
        // An untouched copy is compared as raw text, which also covers a copy that was absent and
        // must stay absent.
        EXPECT_EQ(stored(key), seeded) << key;
        return;
      }
      std::vector<std::string> want = *expected;
      // The store's own kid is known only after the start, so the empty placeholder is filled in
      // here.
      for (auto& k : want)
        if (k.empty()) k = kid;
      EXPECT_EQ(kids(copy), want) << key;
    };
    expectCopy("storage_keyring_v1", row.first, row.firstKids, pair.first());
    expectCopy("storage_keyring_v1_b", row.second, row.secondKids, pair.second());
    if (std::string(row.name) == "five other entries") {
      EXPECT_EQ(pair.first().document["note"], "kept");  // the document's other members stay
      EXPECT_EQ(pair.first().entries.front()["keep"], "as is");
    }
    // Either way the store works: a value written opens in the next process.
    test::waitFor(p->store->write("user_id", "u-1"));
    // Ending the first process makes sure the value below comes from the file and not from its
    // memory.
    p.reset();
    auto next = start();
    // The damaged copies are still in place, so the second start is disabled again, yet it reads
    // the value.
    EXPECT_EQ(next->store->keyringStatus(), std::string(row.outcome) == "disabled" ? "disabled" : "hit");
    EXPECT_EQ(test::waitFor(next->store->read("user_id")), "u-1");
  }
}

// Each row seeds an entry under the kid this machine derives, so the store finds it by kid and
// then fails on one particular check. Every case must end the same way: a new entry in its place,
// the old one kept aside, and an event.
TEST_F(StorageKeyring, EntryWithTheKidThatDoesNotOpenIsSkippedMarkedAndDropped) {
  // This must equal the KEK the store derives from the seeded salt. With another one the kid would
  // differ, and the entry would merely belong to someone else.
  const Bytes kek = test::keyringKek(salt);
  const std::string kid = kekId(kek);
  // Uses the right KEK and the right associated data, so the seal opens and only the key's length
  // can be at fault.
  const auto wrongKey = [&](const Bytes& key) {
    ordered_json doc = entryFor(kek, CryptoService::randomBytes(32)).json();
    doc["canonical"] = SealedKey::seal(kek, key, keyringAad(kid, saltTag(salt), "linux", "c", "c")).toJson();
    return doc;
  };
  struct Row {
    const char* name;
    ordered_json entry;
  };
  ordered_json otherSalt = entryFor(kek, CryptoService::randomBytes(32)).json();
  // The kid still matches and the text comparison in findEntry turns the entry down before any key
  // is opened. The changed os below takes the same path.
  otherSalt["salt_tag"] = "00000000";
  ordered_json otherOs = entryFor(kek, CryptoService::randomBytes(32)).json();
  otherOs["os"] = "windows";
  ordered_json foreignSeal = entryFor(kek, CryptoService::randomBytes(32)).json();
  // Here the associated data is right and the KEK is wrong, so the failure comes from the
  // decryption itself.
  foreignSeal["canonical"] = SealedKey::seal(CryptoService::randomBytes(32), CryptoService::randomBytes(32),
                                             keyringAad(kid, saltTag(salt), "linux", "c", "c"))
                                 .toJson();
  ordered_json badNonce = entryFor(kek, CryptoService::randomBytes(32)).json();
  // One byte short of a GCM nonce, so SealedKey::parse rejects it without trying to decrypt.
  badNonce["canonical"]["n"] = base64Encode(Bytes(11, 1));
  const Row rows[] = {
      {"another salt tag", otherSalt},
      {"another platform", otherOs},
      {"write key sealed under another key", foreignSeal},
      {"write key of 31 bytes", wrongKey(CryptoService::randomBytes(31))},
      {"nonce of 11 bytes", badNonce},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::filesystem::remove(file);
    // The salt is seeded together with the entry because the KEK, and with it the kid, depends on
    // it.
    test::seedPreferences(file, {{"secure_install_salt_v2", base64Encode(salt)},
                                 {"storage_keyring_v1", ordered_json{{"v", 1}, {"entries", {row.entry}}}.dump()}});
    auto p = start();
    EXPECT_EQ(p->store->keyringStatus(), "created:fresh");
    // The rejected entry is kept word for word under a key of its own, so dropping it from the
    // keyring doesn't lose it.
    EXPECT_EQ(stored("storage_meta_v1_keyring_corrupt"), row.entry.dump());
    const auto queued = events(*p->store);
    EXPECT_TRUE(queued.count("keyring_corrupt"));
    EXPECT_EQ(queued.at("keyring_adopted")["kr"], "corrupt");
    // The write dropped the damaged entry: one entry of the kid, and it opens.
    const StorageKeyringPair pair = storedPair();
    ASSERT_EQ(kids(pair.first()), std::vector<std::string>{kid});
    // Opening to the store's current write key shows that this is the new entry; the kid can't
    // tell, as it equals the damaged one's.
    EXPECT_EQ(StorageKeyringEntry(pair.first().entries.front()).unwrapCanonical(kek), p->store->writeKey());
  }
}

TEST_F(StorageKeyring, LearnedKeysAreCheckedAgedAndCapped) {
  const Bytes kek = CryptoService::randomBytes(32);
  const Bytes writeKey = CryptoService::randomBytes(32);
  // Builds a key whose lid is correct for this KEK, so that a test can break one property at a
  // time.
  const auto learned = [&](const std::string& label, std::int64_t used) {
    Bytes key = CryptoService::randomBytes(32);
    return LearnedKey(learnedKeyId(kek, key), label, key, used);
  };
  const std::int64_t now = 1'700'000'000;
  const std::int64_t day = 86'400;

  // A stored lid that is not the key's own is ignored.
  LearnedKey honest = learned("live", now);
  LearnedKey forged = learned("forged", now);
  // The chosen lid always differs from the honest one. create() seals the key with this false lid
  // in the associated data, so the item opens and only the recomputed lid gives it away.
  forged.lid = honest.lid == "00000000" ? "00000001" : "00000000";
  KeyringEntryMembers m;
  m.kid = kekId(kek);
  m.saltTag = "12345678";
  m.os = "linux";
  const StorageKeyringEntry entry = StorageKeyringEntry::create(kek, m, writeKey, {honest, forged});
  const auto labels = [](const std::vector<LearnedKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.label);
    return out;
  };
  EXPECT_EQ(labels(entry.learnedKeys(kek)), std::vector<std::string>{"live"});
  EXPECT_EQ(entry.unwrapCanonical(kek), writeKey);
  // Under a foreign KEK the items are skipped one by one, and the result is an empty list, not an
  // exception.
  EXPECT_TRUE(entry.learnedKeys(CryptoService::randomBytes(32)).empty());

  // A rebuild keeps what was used within 180 days.
  const StorageKeyringEntry rebuilt =
      entry.withLearned(kek, {learned("old", now - 181 * day), learned("recent", now - 179 * day)}, now);
  // 181 days are 15,638,400 seconds, above the limit of 15,552,000; 179 days are 15,465,600, below
  // it.
  EXPECT_EQ(labels(rebuilt.learnedKeys(kek)), std::vector<std::string>{"recent"});
  EXPECT_THROW(entry.with("pin_label", "other"), ArgumentError);
  EXPECT_TRUE(entry.with("reported", true).reported());

  // Merging: never the write key or a known lid; above 8 the most recently used stay.
  std::vector<LearnedKey> eight;
  // The "used" times are 1 to 8, so k1 is the first to go.
  for (int i = 1; i <= 8; ++i) eight.push_back(learned("k" + std::to_string(i), i));
  struct Row {
    const char* name;
    std::vector<LearnedKey> added;
    std::vector<std::string> expected;
  };
  // With "used" at 100 it would lead the list and push out k1 if it were let in, so a missing
  // check can't go unnoticed.
  LearnedKey writeKeyAsLearned(learnedKeyId(kek, writeKey), "write", writeKey, 100);
  // Only the first row exceeds 8 keys and comes back sorted by latest use. The other two keep the
  // ascending order, which shows that a list within the limit isn't sorted.
  const Row rows[] = {
      {"a ninth drops the least recently used", {learned("new", 100)},
       {"new", "k8", "k7", "k6", "k5", "k4", "k3", "k2"}},
      {"the write key is not learned", {writeKeyAsLearned}, {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}},
      {"a known lid is not added", {eight[3]}, {"k1", "k2", "k3", "k4", "k5", "k6", "k7", "k8"}},
  };
  for (const Row& row : rows) EXPECT_EQ(labels(mergeLearnedKeys(eight, row.added, writeKey)), row.expected) << row.name;
}

// Covers values left under several older keys: the start adopts one key, learns another, re-seals
// what it can and records the rest, and the next start doesn't repeat that work.
TEST_F(StorageKeyring, SweepResealsUnderLearnedKeysOncePerKid) {
  sealUnder(kBundle, R"({"storage_version":2,"entries":{}})", keyOf("localhost"));
  sealUnder("device_id", "dev-1", keyOf("no_home"));
  sealUnder("auth_api_token", "token-1", keyOf("no_home"));  // no proof field: left to the sweep
  // No candidate can produce this key, so the value must end up as unreadable.
  sealUnder("lan_proxy_pass", "pass", keyOf("random"));
  const std::string unreadable = *stored("secure_lan_proxy_pass");
  std::string kid;
  {
    auto p = start();
    kid = *p->store->keyringKid();
    EXPECT_EQ(p->store->keyringStatus(), "adopted:localhost");
    // Two older keys opened values, but the one adopted is not listed among the learned keys.
    ASSERT_EQ(p->store->learnedKeys().size(), 1u);
    EXPECT_EQ(p->store->learnedKeys().front().label, "no_home");
    const auto token = stored("secure_auth_api_token");
    ASSERT_TRUE(token);
    // Opens the stored text directly with the write key. A normal read could also succeed through
    // a learned key and wouldn't prove that the value was re-sealed.
    EXPECT_EQ(sealed_value::openWith(*p->store->writeKey(), *token, "secure_auth_api_token", sealed_value::kV3),
              "token-1");
    EXPECT_EQ(p->status.warningCount("decrypt[auth_api_token]=no_home"), 1);
    const ordered_json marker = ordered_json::parse(*stored("storage_meta_v1_keyring_sweep"));
    EXPECT_EQ(marker["kid"], kid);
    // Only the token counts here; device_id was sealed under the same older key but isn't part of
    // the sweep's number.
    EXPECT_EQ(marker["resealed"], 1);
    EXPECT_EQ(marker["unreadable"], ordered_json::array({"lan_proxy_pass"}));
    // The value no key opens is noted as tried, so the reader's fallback search skips those keys.
    const ordered_json memo = ordered_json::parse(*stored("storage_meta_v1_unreadable"));
    EXPECT_FALSE(memo["secure_lan_proxy_pass"]["tried"].empty());
  }
  const std::string marker = *stored("storage_meta_v1_keyring_sweep");
  clock.advance(std::chrono::hours(1));
  auto again = start();
  EXPECT_EQ(again->store->keyringStatus(), "hit");
  EXPECT_EQ(again->store->kdfStats().started, 1);  // the key-encryption key only: no sweep
  EXPECT_EQ(stored("storage_meta_v1_keyring_sweep"), marker);
  // A value that no key opened keeps its exact text, so a key found later could still open it.
  EXPECT_EQ(stored("secure_lan_proxy_pass"), unreadable);
  EXPECT_EQ(test::waitFor(again->store->read("auth_api_token")), "token-1");
  EXPECT_EQ(test::waitFor(again->store->read("device_id")), "dev-1");
}

// The value reader in keyring mode: learned keys first, then the machine-value combinations; the
// key of a combination that opens a value is learned for good.
TEST_F(StorageKeyring, ReaderTriesLearnedKeysAndLearnsTheCombinationThatOpens) {
  sealUnder(kBundle, R"({"storage_version":2,"entries":{}})", keyOf("live"));  // adopted at once
  // Two fields share one older key: the first pays for the search, and the second must profit from
  // what it learned.
  sealUnder("auth_api_token", "token-1", keyOf("no_host"));
  sealUnder("lan_proxy_user", "user-1", keyOf("no_host"));
  sealUnder("lan_proxy_pass", "pass-1", keyOf("random"));
  {
    auto p = start();
    SecureStorage& store = *p->store;
    EXPECT_EQ(store.keyringStatus(), "adopted:live");
    // The key-encryption key and the machine key, then the sweep's machine key without the hardware id.
    EXPECT_EQ(store.kdfStats().started, 3);
    EXPECT_TRUE(store.learnedKeys().empty());

    const DecryptOutcome first =
        test::waitFor(store.decryptAndRemember(*stored("secure_auth_api_token"), "secure_auth_api_token"));
    EXPECT_EQ(first.value, "token-1");
    EXPECT_EQ(first.reason, "no_host");
    // What the sweep tried is skipped: the four combinations after them are derived, no more.
    EXPECT_EQ(store.kdfStats().started, 7);
    ASSERT_EQ(store.learnedKeys().size(), 1u);
    EXPECT_EQ(store.learnedKeys().front().label, "no_host");
    EXPECT_TRUE(events(store).count("keyring_rescue"));

    const DecryptOutcome second = test::waitFor(store.decryptAndRemember(*stored("secure_lan_proxy_user"), "secure_lan_proxy_user"));
    EXPECT_EQ(second.value, "user-1");
    EXPECT_EQ(second.reason, "no_host");
    // The count stays at 7, so the second field opened with the learned key and nothing was
    // derived.
    EXPECT_EQ(store.kdfStats().started, 7);

    const DecryptOutcome none = test::waitFor(store.decryptAndRemember(*stored("secure_lan_proxy_pass"), "secure_lan_proxy_pass"));
    EXPECT_FALSE(none.value);
    ASSERT_GE(none.tried.size(), 2u);
    // The order matters: the write key is tried first, then the learned key. The names are the
    // same identities that keyCandidates gives.
    EXPECT_EQ(none.tried[0], "c:" + *store.keyringKid());
    EXPECT_EQ(none.tried[1], "l:" + store.learnedKeys().front().lid);
  }
  auto next = start();
  ASSERT_EQ(next->store->learnedKeys().size(), 1u);  // kept in the entry
  EXPECT_EQ(next->store->learnedKeys().front().label, "no_host");
  EXPECT_EQ(test::waitFor(next->store->read("auth_api_token")), "token-1");
}

TEST_F(StorageKeyring, KeyCandidatesInKeyringMode) {
  const MachineIdentity identity{"U", "PC", "linux", std::nullopt, "/home/a"};
  // "oldpc" differs from the current host name "PC", which is what makes the two etc_hostname
  // candidates appear in the list.
  KeyringCandidateSource keyring{"0a0b0c0d", {LearnedKey("11223344", "old_pc", Bytes(32, 3), 1)},
                                 MachineIdentityInputs{"U", "PC", "/home/a", "oldpc"}};
  // Each candidate becomes one text, label=identity, with "b" if it counts against the budget and
  // "w" if it leaves out the hardware id. One comparison then covers order, content and flags.
  std::vector<std::string> described;
  for (const auto& c : keyCandidates(identity, Bytes(32, 7), &keyring))
    described.push_back(c.label + "=" + c.identity + (c.budgeted ? " b" : "") + (c.withoutUdid ? " w" : ""));
  // "live" and "none_live" carry no "b". The "none_" candidates lack the part "U":
  // "p:U:PC:linux:/home/a" becomes "p:PC:linux:/home/a".
  EXPECT_EQ(described, (std::vector<std::string>{
                           "primary=c:0a0b0c0d b", "old_pc=l:11223344 b", "live=p:U:PC:linux:/home/a",
                           "none_live=p:PC:linux:/home/a w", "etc_hostname=p:U:oldpc:linux:/home/a b",
                           "localhost=p:U:localhost:linux:/home/a b",
                           "localhost_localdomain=p:U:localhost.localdomain:linux:/home/a b",
                           "none_etc_hostname=p:oldpc:linux:/home/a b w", "no_home=p:U:PC:linux b",
                           "no_host=p:U:linux:/home/a b", "none_localhost=p:localhost:linux:/home/a b w",
                           "none_localhost_localdomain=p:localhost.localdomain:linux:/home/a b w",
                           "none_no_host=p:linux:/home/a b w", "none_no_home=p:PC:linux b w",
                           "no_host_no_home=p:U:linux b"}));
}

// The child process: one start of the installation over the file, on a machine of that host name.
ordered_json runChild(const std::filesystem::path& prefs, const std::string& host, const std::string& action,
                      const std::filesystem::path& output) {
  const test::ChildRun run = test::runChild({KQ_KEYRING_CHILD, prefs.string(), host, action}, output);
  EXPECT_TRUE(run.succeeded()) << action << " on " << host;
  // Parsing without exceptions turns bad output into a discarded value, which the callers'
  // is_object check reports as a test failure.
  return ordered_json::parse(run.out, nullptr, false);
}

// Both children use one file, and only the host name changes between them. The second must find
// the same entry, since the KEK doesn't depend on that name, and must still notice the change
// through the pin.
TEST_F(StorageKeyring, AnotherProcessOnAnotherHostOpensTheValuesAndReportsTheDrift) {
  const ordered_json first = runChild(file, "alpha", "write", dir.file("first.out"));
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["mode"], "wrap");
  EXPECT_EQ(first["kr"], "created:fresh");
  // The first start has just recorded its own host name, so there is nothing to differ from.
  EXPECT_FALSE(first["events"].contains("host_drift"));

  const ordered_json second = runChild(file, "beta", "read", dir.file("second.out"));
  ASSERT_TRUE(second.is_object());
  EXPECT_EQ(second["kr"], "hit");
  EXPECT_EQ(second["kid"], first["kid"]);
  EXPECT_EQ(second["values"], first["values"]);
  EXPECT_EQ(second["values"]["user_id"], "user_id-value");
  EXPECT_EQ(second["events"]["host_drift"], (ordered_json{{"live_class", "bare"}, {"pin_class", "bare"}, {"drift", "host"}}));
  EXPECT_FALSE(second["events"].contains("keyring_adopted"));  // the start that adopted reported it
}

TEST_F(StorageKeyring, AnEntryNotYetReportedIsReportedByTheNextStart) {
  start().reset();
  // Both copies are reset, so that the entry counts as unreported whichever copy the start reads.
  for (const char* key : {"storage_keyring_v1", "storage_keyring_v1_b"}) {
    ordered_json doc = ordered_json::parse(*stored(key));
    doc["entries"][0]["reported"] = false;
    test::seedPreferences(file, {{key, doc.dump()}});
  }
  clock.advance(std::chrono::hours(24));  // an event name is queued once a day
  auto p = start();
  EXPECT_EQ(p->store->keyringStatus(), "hit");
  EXPECT_EQ(events(*p->store).at("keyring_adopted"),
            (ordered_json{{"src", "fresh"}, {"src_udid", "with"}, {"pin_class", "bare"}, {"kr", "late"},
                          {"udid_parity", "unchecked"}, {"salt", "ok"}}));
  // The flag must be set in the file as well as in the running store; set only in memory, it would
  // be lost and the next start would report again.
  EXPECT_TRUE(StorageKeyringEntry(storedPair().first().entries.front()).reported());
  EXPECT_TRUE(p->store->keyringEntry()->reported());
}

}  // namespace
}  // namespace kq
