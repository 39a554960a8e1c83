/*
 * Runs the migration against real preference files and checks what is left on disk and what the
 * store reads back. Each test first writes a profile in the state an older version could have
 * left, then starts a store process whose initialisation migrates it. The first test covers the
 * stored forms side by side and counts key derivations; the second varies the marker alone.
 * Expectations compare the file's text before and after, so a value that should be left alone must
 * match exactly.
 */
#include "client/secure_storage/encryption_migration.h"

#include <gtest/gtest.h>

#include "client/secure_storage/legacy_value_keys.h"
#include "client/secure_storage/storage_keys.h"
#include "client/secure_storage/testing/legacy_forms.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::LegacyStoreProcess;
using test::ScriptedMachine;
using test::StoreProcess;

class EncryptionMigrationTest : public ::testing::Test {
 protected:
  // Initialisation has finished when this returns, so the migration has already run and the file
  // can be inspected at once.
  std::unique_ptr<LegacyStoreProcess> start() {
    auto p = std::make_unique<LegacyStoreProcess>(file, clock, ScriptedMachine::absent());
    test::waitFor(p->store->ensureInitialized());
    return p;
  }
  std::optional<std::string> stored(const std::string& key) const { return test::storedText(file, key); }
  // Loads the file into a fresh store, so the answer comes from disk and not from the running
  // process. A marker of another type gives the same empty result as an absent one.
  std::optional<bool> storedMarker() const {
    PreferencesStore prefs(file);
    prefs.load();
    try {
      return prefs.getBool(EncryptionMigration::kMarker);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

  // Declared before file, whose initializer uses it; members are initialised in declaration order.
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
};

// One profile of an older version with every stored form, migrated by the next start.
TEST_F(EncryptionMigrationTest, MigrationPerStoredForm) {
  struct Row {
    const char* key;
    const char* form;
    const char* after;  // "v3" (opens to the value), "kept" (the stored text unchanged), "lifted", "removed"
  };
  const Row rows[] = {
      {"user_id", "plain", "v3"},
      {"device_id", "v1", "v3"},
      {"auth_api_token", "v2", "v3"},
      {"auth_panel_cookie", "v2", "v3"},  // a second one: the v2 key is derived once
      {"device_name", "v2 under another OS version", "kept"},
      {"lan_proxy_user", "damaged v1", "kept"},
      {"lan_proxy_pass", "v3 under another key", "kept"},
      {"auth_remembered_password", "damaged v3", "kept"},
      {"api_domain_sticky", "plain preference", "lifted"},
      {"user_subscriptions", "plain preference beside a stored value", "removed"},
  };
  // Holds the exact seeded text, which the "kept" rows are compared with after the migration.
  std::map<std::string, std::string> before;  // preference key -> stored text
  {
    // The block ends this process before start() opens the same file.
    StoreProcess seeder(file, clock, ScriptedMachine::absent());  // an older version: no migration
    test::waitFor(seeder.store->ensureInitialized());
    SecureStorage& store = *seeder.store;
    const MachineIdentity identity = store.machineIdentityInputs(true);
    for (const Row& row : rows) {
      const std::string form = row.form;
      const std::string s = storage_keys::valueKey(row.key);
      const std::string value = std::string("value of ") + row.key;
      std::string key = s;
      std::string text;
      if (form == "plain") {
        text = value;
      } else if (form == "v1" || form == "damaged v1") {
        text = test::sealLegacyV1(deriveLegacyV1Key(identity), value);
        // Picks a different character whatever the last one was, so the text is sure to change
        // while its prefix still marks it as v1.
        if (form != "v1") text.back() = text.back() == 'A' ? 'B' : 'A';
      } else if (form.starts_with("v2")) {
        MachineIdentity other = identity;
        // The OS version is part of the v2 key material, so this key differs from the one the
        // migration derives and the text cannot be opened.
        if (form != "v2") other.osVersion = "Debian GNU/Linux 11 Build 5.10.0";
        const Bytes v2 = test::waitFor(store.deriveMachineKey(keyMaterialParts(other, {.withOsVersion = true})));
        text = test::sealLegacyV2(v2, value, s);
      } else if (form == "v3 under another key") {
        // The migration goes by the prefix and never opens v3 text, so a value sealed under a
        // random key must stay as it is.
        text = sealed_value::seal(CryptoService::randomBytes(32), value, s);
      } else if (form == "damaged v3") {
        text = store.seal(value, s);
        // Index 10 lies behind the six characters of "ENCv3:", so the damaged text is still taken
        // for the current form and skipped.
        text[10] = text[10] == 'A' ? 'B' : 'A';
      } else {
        key = row.key;  // the plain preferences store
        text = value;
        if (form != "plain preference") {
          // The store's own value differs from the plain one, which lets the read below show which
          // of the two survived.
          ASSERT_TRUE(seeder.prefs.setString(s, store.seal("kept value", s)));
        }
      }
      ASSERT_TRUE(seeder.prefs.setString(key, text)) << row.key;
      before[key] = text;
    }
  }
  auto p = start();
  for (const Row& row : rows) {
    const std::string after = row.after;
    const std::string s = storage_keys::valueKey(row.key);
    const std::string value = std::string("value of ") + row.key;
    if (after == "v3") {
      const auto text = stored(s);
      ASSERT_TRUE(text && text->starts_with("ENCv3:")) << row.key;
      EXPECT_EQ(sealed_value::openWith(*p->store->writeKey(), *text, s, sealed_value::kV3), value) << row.key;
    } else if (after == "kept") {
      EXPECT_EQ(stored(s), before[s]) << row.key;
    } else {
      EXPECT_FALSE(stored(row.key)) << row.key;  // the plain preference is gone
      EXPECT_EQ(test::waitFor(p->store->read(row.key)), after == "lifted" ? value : "kept value") << row.key;
    }
  }
  // Three rows hold v2 text, one of which fails to open, yet they add a single derivation to the
  // machine key's.
  EXPECT_EQ(p->store->kdfStats().started, 2);  // the machine key and the v2 key
  EXPECT_EQ(storedMarker(), true);
  // What the migration left unrecoverable stays for the reads, and is never its concern again.
  auto next = start();
  // The marker is true now, so the v2 text left under device_name is not tried again and just the
  // machine key is derived.
  EXPECT_EQ(next->store->kdfStats().started, 1);
  EXPECT_EQ(stored("secure_device_name"), before["secure_device_name"]);
}

// Only the boolean true ends the migration; any other marker is set right by running it again.
TEST_F(EncryptionMigrationTest, MarkerForms) {
  struct Row {
    const char* name;
    ordered_json marker;  // null: absent
    bool migrates;
  };
  const Row rows[] = {
      {"absent", nullptr, true},
      {"the text true", "true", true},
      {"the number 1", 1, true},
      {"false", false, true},
      {"true", true, false},
  };
  for (const Row& row : rows) {
    // Each row starts from a new profile; otherwise the marker written for the row before would
    // end the migration.
    std::filesystem::remove(file);
    ordered_json seed{{"secure_user_id", "u-42"}};
    if (!row.marker.is_null()) seed[EncryptionMigration::kMarker] = row.marker;
    test::seedPreferences(file, seed);
    auto p = start();
    // The seeded value is plain text, so any change to it shows that the migration ran.
    EXPECT_EQ(stored("secure_user_id") != std::optional<std::string>("u-42"), row.migrates) << row.name;
    EXPECT_EQ(storedMarker(), true) << row.name;
    // Where the marker stops the migration the value stays plain, and the store does not hand out
    // unsealed text.
    EXPECT_EQ(test::waitFor(p->store->read("user_id")), row.migrates ? std::optional<std::string>("u-42") : std::nullopt)
        << row.name;
  }
}

}  // namespace
}  // namespace kq
