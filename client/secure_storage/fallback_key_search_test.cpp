/*
 * Checks how a stored value is opened when the key it was sealed under is not the store's current
 * one. A test seeds the preferences file through one process object, drops it, and opens the same
 * file in a new one, so what a later process knows comes from the file alone. The outcome is
 * judged by the reason, the derivations started, the rescue budget left, the journal and the file
 * itself. Re-seals run in the background, so the tests await them before they look at the file.
 * The last two tests exercise the memo and the candidate list directly, without a store.
 */
#include "client/secure_storage/fallback_key_search.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/secure_storage/rescue_memo.h"
#include "client/secure_storage/storage_key_candidate.h"
#include "client/secure_storage/testing/legacy_forms.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::LegacyStoreProcess;
using test::ScriptedMachine;

// The store's "user_id" field lives under this preference key. The same string is passed when
// sealing and when opening, so the two calls have to agree on it.
constexpr const char* kUserId = "secure_user_id";

class FallbackKeySearchTest : public ::testing::Test {
 protected:
  // Waits for initialization to finish, so the derivation made at start is already counted when a
  // test begins to read.
  std::unique_ptr<LegacyStoreProcess> start(const HardwareIdOutcome& smbios = ScriptedMachine::absent()) {
    auto p = std::make_unique<LegacyStoreProcess>(file, clock, smbios);
    test::waitFor(p->store->ensureInitialized());
    return p;
  }
  // The key of the machine's identity with some inputs dropped; "random" for a key no variant has.
  static Bytes keyFor(SecureStorage& store, const std::string& variant) {
    if (variant == "random") return CryptoService::randomBytes(32);
    const MachineIdentity identity = store.machineIdentityInputs(true);
    KeyMaterialOptions options;
    // A name that matches none of these tests, such as "live", drops nothing and gives the live
    // key, while "drop_both" sets two flags.
    options.dropUdid = variant == "none_live";
    options.dropHome = variant == "drop_home" || variant == "drop_both";
    options.dropHost = variant == "drop_hostname" || variant == "drop_both";
    // Deriving through the store leaves the key with that store and adds to its count. Seeding
    // therefore uses a separate process object, so that the reader under test starts without the
    // variant's key.
    return test::waitFor(store.deriveMachineKey(keyMaterialParts(identity, options)));
  }
  // The seeder ends with this call, so only the file carries over. A failed ASSERT here leaves the
  // helper but not the calling test.
  void sealUnder(const std::string& variant, const std::string& preferenceKey, const std::string& value,
                 const HardwareIdOutcome& smbios = ScriptedMachine::absent()) {
    auto seeder = start(smbios);
    const Bytes key = keyFor(*seeder->store, variant);
    ASSERT_TRUE(seeder->prefs.setString(preferenceKey, sealed_value::seal(key, value, preferenceKey)));
  }
  // The preference must already hold text, because the optional is dereferenced unchecked.
  static DecryptOutcome open(LegacyStoreProcess& p, const std::string& preferenceKey) {
    return test::waitFor(p.store->decryptAndRemember(*p.store->preferenceText(preferenceKey), preferenceKey));
  }
  // One derivation belongs to initialization: a started count of 4 means that the reads caused 3.
  static std::int64_t derivationsSinceStart(const LegacyStoreProcess& p) { return p.store->kdfStats().started - 1; }
  std::optional<std::string> stored(const std::string& key) const { return test::storedText(file, key); }

  // Has to stay ahead of the file member, whose initializer calls it; members are initialized in
  // the order of declaration.
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
};

// Each row seals "user_id" under one key, then reads it in a new process, again in that process,
// and once more in a third one: a rescued value is re-sealed (the third read needs no derivation);
// an unopenable one is memoised (later searches derive nothing and answer "memo").
TEST_F(FallbackKeySearchTest, FallbackReasonPerVariantWithKdfCountsAndMemoSkip) {
  struct Row {
    bool udid;
    const char* sealedUnder;
    const char* reason;
    std::int64_t derivations;  // for the first read
    int budgetLeft;
    const char* laterReason;  // the same process again, and the next process
  };
  // Without a hardware id the search goes drop_home, drop_hostname, drop_both, and each costs one
  // derivation and one of the 8 budget units: a value under drop_hostname takes 2 and leaves 6.
  // With a hardware id none_live comes first and is not charged, so "random" takes 4 derivations
  // but leaves 5.
  const Row rows[] = {
      {false, "primary", "primary", 0, 8, "primary"},
      {false, "drop_home", "drop_home", 1, 7, "primary"},
      {false, "drop_hostname", "drop_hostname", 2, 6, "primary"},
      {false, "drop_both", "drop_both", 3, 5, "primary"},
      {false, "random", "none", 3, 5, "memo"},
      {true, "none_live", "none_live", 1, 8, "primary"},
      {true, "drop_home", "drop_home", 2, 7, "primary"},
      {true, "random", "none", 4, 5, "memo"},
  };
  for (const Row& row : rows) {
    // Clears the previous row's value and memo, which would otherwise change the derivation
    // counts.
    std::filesystem::remove(file);
    const std::string name = std::string(row.sealedUnder) + (row.udid ? " with hardware id" : "");
    const HardwareIdOutcome smbios = row.udid ? ScriptedMachine::ok() : ScriptedMachine::absent();
    const std::string variant = std::string(row.sealedUnder) == "primary" ? "live" : row.sealedUnder;
    if (variant == "live") {
      auto seeder = start(smbios);
      test::waitFor(seeder->store->write("user_id", "u-42"));
    } else {
      sealUnder(variant, kUserId, "u-42", smbios);
    }
    // Kept from before the first read, because a re-seal replaces the stored text and the memo is
    // asked about exactly this one.
    const std::string sealed = *stored(kUserId);
    {
      auto p = start(smbios);
      const DecryptOutcome first = open(*p, kUserId);
      const bool opened = std::string(row.reason) != "none";
      EXPECT_EQ(first.reason, row.reason) << name;
      EXPECT_EQ(first.value, opened ? std::optional<std::string>("u-42") : std::nullopt) << name;
      EXPECT_EQ(derivationsSinceStart(*p), row.derivations) << name;
      EXPECT_EQ(p->search.rescueBudget(), row.budgetLeft) << name;
      // The live key heads the tried list although its derivation was made at start. That is why
      // the list is one longer than the derivations: for "random" without a hardware id, 4 names
      // against 3 derivations.
      const std::string live = partsLabel(keyMaterialParts(p->store->machineIdentityInputs(true)));
      if (!opened) {
        ASSERT_FALSE(first.tried.empty()) << name;
        EXPECT_EQ(first.tried.front(), live) << name;
        EXPECT_EQ(first.tried.size(), std::size_t(row.derivations) + 1) << name;
        EXPECT_TRUE(p->search.isKnownUnreadable(kUserId, sealed)) << name;
        EXPECT_EQ(*p->journal, std::vector<std::string>{"secure_storage.decrypt key=secure_user_id stage=v3-fallback-exhausted"}) << name;
      } else {
        EXPECT_TRUE(first.tried.empty()) << name;
        EXPECT_TRUE(p->journal->empty()) << name;
      }
      // The later reason "primary" holds once the re-sealed text is in place, so the second read
      // must not start before that.
      test::waitFor(p->search.awaitReseals());
      const DecryptOutcome again = open(*p, kUserId);
      EXPECT_EQ(again.reason, row.laterReason) << name;
      EXPECT_EQ(derivationsSinceStart(*p), row.derivations) << name;
      if (!opened) {
        EXPECT_EQ(again.tried, first.tried) << name;  // skipped variants are still named
      }
      EXPECT_EQ(p->journal->size(), opened ? 0u : 1u) << name;   // a memo answer writes no line
    }
    // A new process holds none of the variant keys. Zero derivations here show that the answer
    // came from the re-sealed text or from the stored memo.
    auto next = start(smbios);
    const DecryptOutcome later = open(*next, kUserId);
    EXPECT_EQ(later.reason, row.laterReason) << name;
    EXPECT_EQ(derivationsSinceStart(*next), 0) << name;
    EXPECT_EQ(next->search.rescueBudget(), 8) << name;
  }
}

TEST_F(FallbackKeySearchTest, RescuedValueIsResealedAndTheNextReadNeedsNoDerivation) {
  sealUnder("drop_home", kUserId, "u-42");
  const std::string old = *stored(kUserId);
  {
    auto p = start();
    EXPECT_EQ(test::waitFor(p->store->read("user_id")), "u-42");
    EXPECT_EQ(p->status.warningCount("decrypt[user_id]=drop_home"), 1);
    // The outbox may hold other events too, so the loop looks for the rescue by its reason and
    // compares its fields.
    bool rescueEvent = false;
    for (const auto& e : p->store->readDiagOutbox())
      if (e["reason"] == "legacy_rescue")
        rescueEvent = e["fields"] == ordered_json{{"label", "drop_home"}, {"slot", "user_id"}};
    EXPECT_TRUE(rescueEvent);
    test::waitFor(p->search.awaitReseals());
    const auto resealed = stored(kUserId);
    ASSERT_TRUE(resealed);
    EXPECT_NE(*resealed, old);
    // Opening with the write key directly, and not through a read, rules out that a fallback key
    // did the work.
    EXPECT_EQ(sealed_value::openWith(*p->store->writeKey(), *resealed, kUserId, sealed_value::kV3), "u-42");
    // Once per process per value: reading the old text again schedules nothing new.
    p->search.scheduleReseal(kUserId, "u-42", old);
    test::waitFor(p->search.awaitReseals());
    EXPECT_EQ(stored(kUserId), resealed);
  }
  auto next = start();
  EXPECT_EQ(test::waitFor(next->store->read("user_id")), "u-42");
  // The single derivation is the one made at start.
  EXPECT_EQ(next->store->kdfStats().started, 1);
  EXPECT_EQ(next->status.warningCount("decrypt[user_id]=drop_home"), 0);
  int rescues = 0;  // the queue keeps the first process's event until it is sent
  for (const auto& e : next->store->readDiagOutbox()) rescues += e["reason"] == "legacy_rescue";
  EXPECT_EQ(rescues, 1);
}

// Searches that run at once share each variant's derivation and its budget.
TEST_F(FallbackKeySearchTest, ConcurrentSearchesDeriveEachVariantOnce) {
  {
    auto seeder = start();
    const Bytes key = keyFor(*seeder->store, "drop_both");
    ASSERT_TRUE(seeder->prefs.setString(kUserId, sealed_value::seal(key, "u-42", kUserId)));
    // Both values share one key, so the two searches need the same three variants.
    ASSERT_TRUE(seeder->prefs.setString("secure_device_id", sealed_value::seal(key, "d-7", "secure_device_id")));
  }
  auto p = start();
  // Both reads are created before either is waited for, which lets their searches overlap.
  SharedTask<std::optional<std::string>> user(p->store->read("user_id"));
  SharedTask<std::optional<std::string>> device(p->store->read("device_id"));
  EXPECT_EQ(test::waitFor(user.get()), "u-42");
  EXPECT_EQ(test::waitFor(device.get()), "d-7");
  // Two separate searches would take 6 derivations and 6 budget units; shared, they take 3 and
  // leave 8 - 3 = 5.
  EXPECT_EQ(derivationsSinceStart(*p), 3);
  EXPECT_EQ(p->store->kdfStats().peakInFlight, 1);
  EXPECT_EQ(p->search.rescueBudget(), 5);
}

// The store lock is held while the file changes, which fixes the order: rescue, foreign write,
// then the re-seal's attempt.
TEST_F(FallbackKeySearchTest, ResealLeavesAValueAnotherWriterStoredMeanwhile) {
  sealUnder("drop_home", kUserId, "u-42");
  auto p = start();
  // Sealed before the lock is taken, with the store's own seal, so that it is a proper value for
  // this key and differs from the old text.
  const std::string newer = p->store->seal("u-43", kUserId);
  std::optional<SharedTask<std::optional<std::string>>> reading;
  {
    auto guard = test::waitFor(p->store->lock().lock());
    reading.emplace(p->store->read("user_id"));
    // The re-seal is scheduled (it waits for the lock) once the rescue is noted.
    ASSERT_TRUE(test::waitUntil([&] { return p->status.warningCount("decrypt[user_id]=drop_home") == 1; }));
    // Writes to the file behind the store's back, as another process would. The guard ends with
    // this block, and the waiting re-seal then finds a text that is not the one it rescued.
    test::seedPreferences(file, {{kUserId, newer}});
  }
  // The read answers with the value it opened, even though the file has moved on.
  EXPECT_EQ(test::waitFor(reading->get()), "u-42");
  test::waitFor(p->search.awaitReseals());
  EXPECT_EQ(stored(kUserId), newer);
}

// The stored forms other than "ENCv3:" and what reading each leaves behind.
TEST_F(FallbackKeySearchTest, OutcomePerStoredForm) {
  struct Row {
    const char* form;
    const char* preferenceKey;
    const char* reason;
    const char* stage;  // the journal line's stage, "" for none
    bool knownUnreadable, resealed;
  };
  // A v1 value opens but is not re-sealed, unlike v2. Plain text is reported but not memoised. The
  // last row damages a value in the same way as the one before, yet expects no journal line,
  // because the value is the error journal's own key.
  const Row rows[] = {
      {"v2", kUserId, "v2", "", false, true},
      {"v2 under another OS version", kUserId, "none", "v2-auth-failed", true, false},
      {"v1", kUserId, "v1", "", false, false},
      {"v1 with a wrong mac", kUserId, "none", "v1-failed", true, false},
      {"plain", kUserId, "unrecognized", "unrecognized-format", false, false},
      {"damaged v3", kUserId, "none", "v3-fallback-exhausted", true, false},
      {"damaged v3", "secure_security_error_journal_key", "none", "", true, false},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(file);
    const std::string form = row.form;
    const std::string s = row.preferenceKey;
    const std::string name = form + " in " + s;
    {
      auto seeder = start();
      SecureStorage& store = *seeder->store;
      MachineIdentity identity = store.machineIdentityInputs(true);
      std::string text;
      if (form.starts_with("v2")) {
        // The OS version goes into the v2 key, so changing it gives a key that the reading process
        // does not arrive at.
        if (form != "v2") identity.osVersion = "Debian GNU/Linux 11 Build 5.10.0";
        const Bytes v2 = test::waitFor(store.deriveMachineKey(keyMaterialParts(identity, {.withOsVersion = true})));
        text = test::sealLegacyV2(v2, "u-42", s);
      } else if (form.starts_with("v1")) {
        text = test::sealLegacyV1(deriveLegacyV1Key(identity), "u-42");
        if (form != "v1") {
          Bytes payload = *base64Decode(text.substr(sealed_value::kV1.size()));
          // The bit is flipped in the decoded bytes, so the text is still valid base64 and the
          // failure comes from opening it.
          payload.back() ^= 1;
          text = std::string(sealed_value::kV1) + base64Encode(payload);
        }
      } else if (form == "plain") {
        text = "u-42";
      } else {
        text = store.seal("u-42", s);
        // Index 10 lies past the six characters of "ENCv3:", so the form is still recognised.
        // Choosing between A and B makes sure that the character really changes.
        text[10] = text[10] == 'A' ? 'B' : 'A';
      }
      ASSERT_TRUE(seeder->prefs.setString(s, text)) << name;
    }
    const std::string sealed = *stored(s);
    auto p = start();
    const DecryptOutcome outcome = open(*p, s);
    EXPECT_EQ(outcome.reason, row.reason) << name;
    const bool opened = outcome.reason == "v1" || outcome.reason == "v2";
    EXPECT_EQ(outcome.value, opened ? std::optional<std::string>("u-42") : std::nullopt) << name;
    const std::string stage = row.stage;
    EXPECT_EQ(*p->journal, stage.empty() ? std::vector<std::string>{}
                                         : std::vector<std::string>{"secure_storage.decrypt key=" + s + " stage=" + stage})
        << name;
    EXPECT_EQ(p->search.isKnownUnreadable(s, sealed), row.knownUnreadable) << name;
    // Trouble with the journal's own key must not raise a status warning either.
    if (s != kUserId) {
      EXPECT_TRUE(p->status.warnings().empty()) << name;
    }
    test::waitFor(p->search.awaitReseals());
    const auto after = stored(s);
    // Checked for every row: a value that was not to be re-sealed must still be the same text,
    // character for character.
    EXPECT_EQ(after != sealed, row.resealed) << name;
    if (row.resealed) {
      EXPECT_EQ(sealed_value::openWith(*p->store->writeKey(), *after, s, sealed_value::kV3), "u-42") << name;
    }
  }
}

TEST_F(FallbackKeySearchTest, UnsealAnyTriesEveryKeyHeldWithoutDiagnostics) {
  sealUnder("drop_hostname", kUserId, "u-42");
  auto p = start();
  const std::string sealed = *stored(kUserId);
  EXPECT_EQ(test::waitFor(p->search.unsealAny(sealed, kUserId)), std::nullopt);  // not derived yet
  // The returned key is ignored; the call matters because the store now holds this derivation,
  // which the next unsealAny can use.
  keyFor(*p->store, "drop_hostname");
  EXPECT_EQ(test::waitFor(p->search.unsealAny(sealed, kUserId)), "u-42");
  // Text that is not sealed gives nothing, rather than being handed back as it is.
  EXPECT_EQ(test::waitFor(p->search.unsealAny("u-42", kUserId)), std::nullopt);
  EXPECT_TRUE(p->journal->empty());
  EXPECT_TRUE(p->status.warnings().empty());
  EXPECT_FALSE(p->search.isKnownUnreadable(kUserId, sealed));
}

// The memo keeps one entry per value for 30 days, at most 32 tags each and 64 entries.
TEST(RescueMemo, EntriesCountForTheirTextFor30DaysWithinTheirLimits) {
  ordered_json memo = rescue_memo::parse(std::string("not json"));
  EXPECT_EQ(memo, ordered_json::object());
  rescue_memo::record(memo, kUserId, "aaaa", {"t1", "t2"}, 1000);
  // The same text merges its tags without duplicates: t1, t2 and then t2, t3 make three.
  rescue_memo::record(memo, kUserId, "aaaa", {"t2", "t3"}, 2000);
  EXPECT_EQ(rescue_memo::knownFailedTags(memo, kUserId, "aaaa", 2000), (std::set<std::string>{"t1", "t2", "t3"}));
  EXPECT_TRUE(rescue_memo::knownFailedTags(memo, kUserId, "bbbb", 2000).empty());  // another stored text
  // At exactly kMaxAgeSeconds after the last record the entry no longer counts.
  EXPECT_TRUE(rescue_memo::knownFailedTags(memo, kUserId, "aaaa", 2000 + rescue_memo::kMaxAgeSeconds).empty());
  rescue_memo::record(memo, kUserId, "bbbb", {"t9"}, 3000);  // a new text starts afresh
  EXPECT_EQ(memo[kUserId]["tried"], ordered_json::array({"t9"}));

  std::vector<std::string> many;
  // With t9 already there, 40 more tags make 41, which is over the limit; m39 being last shows
  // that the newest are kept.
  for (int i = 0; i < 40; ++i) many.push_back("m" + std::to_string(i));
  rescue_memo::record(memo, kUserId, "bbbb", many, 3000);
  EXPECT_EQ(memo[kUserId]["tried"].size(), rescue_memo::kMaxTags);
  EXPECT_EQ(memo[kUserId]["tried"].back(), "m39");
  // The 70 new keys and kUserId make 71 entries. Their times rise from 4000 to 4069, and kUserId,
  // recorded at 3000, is the oldest.
  for (int i = 0; i < 70; ++i) rescue_memo::record(memo, "secure_k" + std::to_string(i), "cccc", {"t"}, 4000 + i);
  EXPECT_EQ(memo.size(), rescue_memo::kMaxEntries);
  EXPECT_FALSE(memo.contains(kUserId));  // the oldest went first
  EXPECT_TRUE(memo.contains("secure_k69"));
  memo["junk"] = 5;
  // The youngest entry dates from 4069, so at this moment all have reached the age limit; the
  // value that is not an object goes as well.
  rescue_memo::prune(memo, 4069 + rescue_memo::kMaxAgeSeconds);
  EXPECT_EQ(memo, ordered_json::object());
}

TEST(StorageKeyCandidate, CandidatesAndVariantsPerMachine) {
  struct Row {
    std::optional<std::string> udid, host;
    std::vector<std::string> variants;    // label(alternative)
    std::vector<std::string> candidates;  // label[quick|budgeted|without udid]
  };
  // A hardware id adds none_live in front. Its "[1|0|1]" reads as quick, not charged to the budget
  // and made without the id. On a machine that has no id, the drop variants carry the last flag
  // too.
  const Row rows[] = {
      {std::nullopt, "ws", {"drop_home(1)", "drop_hostname(1)", "drop_both(1)"},
       {"primary[0|1|0]", "drop_home[0|1|1]", "drop_hostname[0|1|1]", "drop_both[0|1|1]"}},
      {"U", "ws", {"none_live(0)", "drop_home(1)", "drop_hostname(1)", "drop_both(1)"},
       {"primary[0|1|0]", "none_live[1|0|1]", "drop_home[0|1|0]", "drop_hostname[0|1|0]", "drop_both[0|1|0]"}},
      // Without a host name, dropping it changes nothing.
      {std::nullopt, std::nullopt, {"drop_home(1)"}, {"primary[0|1|0]", "drop_home[0|1|1]"}},
  };
  for (const Row& row : rows) {
    const MachineIdentity identity{row.udid, row.host, "linux", "Debian 12", "/home/ada"};
    std::vector<std::string> variants;
    for (const auto& v : machineIdentityVariants(identity))
      variants.push_back(v.label + "(" + std::to_string(v.alternative) + ")");
    EXPECT_EQ(variants, row.variants) << row.host.value_or("-");
    const auto describe = [](const std::vector<StorageKeyCandidate>& list) {
      std::vector<std::string> out;
      for (const auto& c : list)
        out.push_back(c.label + "[" + std::to_string(c.quick) + "|" + std::to_string(c.budgeted) + "|" +
                      std::to_string(c.withoutUdid) + "]");
      return out;
    };
    // With a write key given, the first candidate is "primary" instead of "live".
    EXPECT_EQ(describe(keyCandidates(identity, Bytes(32, 7))), row.candidates) << row.host.value_or("-");
    // Without a write key the live parts are derived, quickly.
    const auto derived = keyCandidates(identity, std::nullopt);
    ASSERT_FALSE(derived.empty());
    EXPECT_EQ(derived.front().label, "live");
    EXPECT_TRUE(derived.front().quick);
    // On a machine without a hardware id even the live parts count as made without one.
    EXPECT_EQ(derived.front().withoutUdid, !row.udid);
    EXPECT_EQ(derived.front().identity, partsLabel(keyMaterialParts(identity)));
  }
}

}  // namespace
}  // namespace kq
