// The store's part of the local identity reset over a real preferences file: every slot empty on
// disk, every backup record marked so that nothing of the old identity comes back, and a write
// that fails stops the reset before its time is stamped.
#include "client/device/local_identity_slots.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/field_backups.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr const char* kPending = "security_client_identity_pending_operation";
constexpr const char* kAuth = "security_client_identity_auth_operations";
constexpr const char* kQr = "security_desktop_qr_login_operation";
constexpr const char* kMutations = "security_client_mutation_operations";
constexpr const char* kMigration = "security_device_id_migration_v1";
constexpr const char* kBundle = "security_client_identity_key_bundle";
constexpr const char* kResetAt = "storage_meta_v1_identity_reset_at";
constexpr std::int64_t kStart = 1'700'000'000;

class LocalIdentitySlotsTest : public testing::Test {
 protected:
  LocalIdentitySlotsTest() {
    clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(kStart)));
    installFieldBackups(store(), process.prefs, clock, process.status);
    test::waitFor(store().ensureInitialized());
  }
  SecureStorage& store() { return *process.store; }
  // Each fill seals anew, so its text differs from every earlier one.
  std::string fill(const std::string& slot) {
    const ordered_json doc = {{"storage_version", 2}, {"entries", ordered_json::object()}};
    std::string sealed = store().seal(doc.dump(), "secure_" + slot);
    process.prefs.setString("secure_" + slot, sealed);
    return sealed;
  }
  void seedRecord(const std::string& slot, const std::string& text) {
    process.prefs.setString("identity_quarantine_v1_" + slot, text);
  }
  std::optional<std::string> stored(const std::string& key) const { return test::storedText(file, key); }
  std::optional<ordered_json> record(const std::string& slot) const {
    const auto text = stored("identity_quarantine_v1_" + slot);
    if (!text) return std::nullopt;
    return ordered_json::parse(*text);
  }
  std::optional<std::int64_t> resetAt() const {
    PreferencesStore prefs(file);
    prefs.load();
    return prefs.getInt(kResetAt);
  }

  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  test::StoreProcess process{file, clock, test::ScriptedMachine::absent()};
};

TEST_F(LocalIdentitySlotsTest, EverySlotIsEmptiedAndNothingOfTheOldIdentityComesBack) {
  for (const char* slot : {kBundle, kAuth, kMutations}) fill(slot);
  seedRecord(kPending, R"({"raw":"ENCv3:old","reason":"decrypt_failed","superseded_at":5})");
  const std::string resetBefore = R"({"raw":"ENCv3:older","reset_at":6,"superseded_at":6})";
  seedRecord(kQr, resetBefore);
  clock.advance(10s);
  const std::int64_t now = kStart + 10;

  EXPECT_TRUE(test::waitFor(resetLocalIdentitySlots(store())).empty());
  for (const char* slot : {kPending, kAuth, kQr, kMutations, kMigration, kBundle})
    EXPECT_FALSE(stored(std::string("secure_") + slot)) << slot;
  for (const char* slot : {kBundle, kAuth, kMutations}) {
    const auto moved = record(slot);
    ASSERT_TRUE(moved) << slot;
    EXPECT_EQ((*moved)["reason"], "user_reset") << slot;
    EXPECT_EQ((*moved)["reset_at"], now) << slot;
    EXPECT_EQ((*moved)["superseded_at"], now) << slot;
  }
  EXPECT_EQ((*record(kPending))["reset_at"], now);
  EXPECT_EQ((*record(kPending))["superseded_at"], 5);
  EXPECT_EQ(stored(std::string("identity_quarantine_v1_") + kQr), resetBefore);
  EXPECT_FALSE(record(kMigration));
  EXPECT_EQ(resetAt(), now);
  // The next read has nothing to restore from.
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kBundle)), std::nullopt);
  EXPECT_EQ(test::waitFor(store().readIdentitySlot(kPending)), std::nullopt);
}

TEST_F(LocalIdentitySlotsTest, AFailedMarkStopsTheResetBeforeItsTimeIsStamped) {
  seedRecord(kPending, R"({"raw":"ENCv3:old","reason":"decrypt_failed"})");
  fill(kBundle);
  std::string error;
  try {
    const test::FileSizeCap cap(64);
    (void)test::waitFor(resetLocalIdentitySlots(store()));
  } catch (const StateError& e) {
    error = e.message();
  }
  EXPECT_EQ(error, std::string("local identity reset incomplete (") + kPending + ": mark)");
  EXPECT_FALSE(record(kPending)->contains("reset_at"));
  EXPECT_TRUE(stored(std::string("secure_") + kBundle));
  EXPECT_FALSE(resetAt());
}

struct Refills {
  bool filledBefore;
  int refills;
};

void PrintTo(const Refills& row, std::ostream* out) {
  *out << (row.filledBefore ? "filled" : "empty") << " slot refilled " << row.refills << " times";
}

// Another writer refills the mutation journal between each try's read of it and the check that
// it is unchanged. Up to two refills the third try moves the last value into the backup and the
// reset ends; a third refill leaves the writer's value in place and stops the reset at that slot:
// the slots before it stay reset, the key bundle after it is untouched, no time is stamped.
class LocalIdentitySlotsRefillTest : public LocalIdentitySlotsTest, public testing::WithParamInterface<Refills> {
 protected:
  ~LocalIdentitySlotsRefillTest() override { detail::setResetSlotReadHookForTesting(nullptr); }
};

TEST_P(LocalIdentitySlotsRefillTest, ASlotRefilledBetweenItsReadAndItsCheckIsTriedThreeTimes) {
  const Refills row = GetParam();
  fill(kAuth);
  const std::string bundle = fill(kBundle);
  std::string last = row.filledBefore ? fill(kMutations) : std::string();
  int refilled = 0;
  detail::setResetSlotReadHookForTesting([&](std::string slot) -> QCoro::Task<void> {
    if (slot == kMutations && refilled < row.refills) {
      ++refilled;
      last = fill(kMutations);
    }
    co_return;
  });

  std::string error;
  try {
    (void)test::waitFor(resetLocalIdentitySlots(store()));
  } catch (const StateError& e) {
    error = e.message();
  }
  EXPECT_EQ(refilled, row.refills);
  EXPECT_FALSE(stored(std::string("secure_") + kAuth));
  if (row.refills < 3) {
    EXPECT_EQ(error, "");
    EXPECT_FALSE(stored(std::string("secure_") + kMutations));
    const auto moved = record(kMutations);
    ASSERT_TRUE(moved);
    EXPECT_EQ((*moved)["raw"], last);
    EXPECT_EQ((*moved)["reset_at"], kStart);
    EXPECT_FALSE(stored(std::string("secure_") + kBundle));
    EXPECT_EQ(resetAt(), kStart);
  } else {
    EXPECT_EQ(error, std::string("local identity reset incomplete (") + kMutations + ": changed)");
    EXPECT_EQ(stored(std::string("secure_") + kMutations), last);
    EXPECT_EQ(stored(std::string("secure_") + kBundle), bundle);
    EXPECT_FALSE(resetAt());
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LocalIdentitySlotsRefillTest,
                         testing::Values(Refills{true, 1}, Refills{true, 2}, Refills{false, 1}, Refills{true, 3},
                                         Refills{false, 3}));

}  // namespace
}  // namespace kq
