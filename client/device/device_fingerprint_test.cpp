// The machine facts a registration and a heartbeat carry, the rules that keep shared ids out of the
// device id, and the derivation of a device id over a real secure store.
#include "client/device/device_fingerprint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "client/device/device_manager.h"
#include "client/foundation/text/sha256_text.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/log_capture.h"

namespace kq {
namespace {

using test::ScriptedMachine;

TEST(DeviceFingerprint, PlaceholderHardwareUuids) {
  // The list covers both placeholder rules, fixed texts and 32 equal "0" or "F" digits, with
  // trimming and letter case varied, then three texts that must not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"00000000-0000-0000-0000-000000000000", true},
      {"  00000000-0000-0000-0000-000000000000\t", true},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", true},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", true},
      {"03000200-0400-0500-0006-000700080009", true},
      {"00020003-0004-0005-0006-000700080009", true},
      {"0000000-0000-0000-0000-000000000000", false},  // 31 zero digits
      {"4C4C4544-0042-3510-8057-B4C04F4A4E32", false},
      {"   ", false},  // no UUID at all, not a placeholder
  };
  // The uuid is printed because all rows share this one expectation.
  for (const auto& [uuid, placeholder] : cases) EXPECT_EQ(isPlaceholderHardwareUuid(uuid), placeholder) << uuid;
}

TEST(DeviceFingerprint, CollidedIdsAreDroppedUnlessNothingElseIsLeft) {
  // Three well-formed 32-digit ids: a and b go into the collided table, c stays outside it.
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  ScriptedMachine machine;
  // The fingerprint keeps a reference to the machine, so the machine is declared first and
  // outlives it.
  DeviceFingerprint fingerprint(machine, {{a, "A"}, {b, "B"}});
  using Ids = std::vector<std::string>;
  // Both table entries go wherever they stand in the list: {a, c, b} leaves {c}.
  EXPECT_EQ(fingerprint.dropCollidedDeviceIds({a, c, b}), Ids{c});
  // The filter would leave nothing here, so the unfiltered list comes back in its order and the
  // caller still has ids to choose from.
  EXPECT_EQ(fingerprint.dropCollidedDeviceIds({a, b}), (Ids{a, b})) << "only collided ids: the whole list";
  // The preference is tested before the table: a wins although it is collided and c is not.
  EXPECT_EQ(fingerprint.dropCollidedDeviceIds({a, c}, a), Ids{a}) << "the preferred id when listed";
  // A preferred id that the list lacks is not added; the ordinary filter decides.
  EXPECT_EQ(fingerprint.dropCollidedDeviceIds({c}, b), Ids{c});
  EXPECT_TRUE(fingerprint.isKnownPlaceholderHardwareId(a));
  EXPECT_FALSE(fingerprint.isKnownPlaceholderHardwareId(c));
}

TEST(DeviceFingerprint, NetworkTypeAndUtcOffsetTexts) {
  using Kinds = std::vector<std::string>;
  // The answer follows a ranking, not the list order: "none" beats the wifi in front of it, "vpn"
  // the wifi before it, and "wifi" the ethernet before it. A kind without a mapping gives
  // "unknown", not "none".
  const std::vector<std::pair<Kinds, std::string>> kinds = {
      {{}, "none"},           {{"wifi", "none"}, "none"}, {{"wifi", "vpn"}, "vpn"}, {{"ethernet", "wifi"}, "wifi"},
      {{"mobile"}, "cellular"}, {{"ethernet"}, "ethernet"}, {{"bluetooth"}, "unknown"}};
  for (const auto& [list, type] : kinds) EXPECT_EQ(networkTypeFromKinds(list), type) << type;
  // Hours are not padded, while minutes and seconds take two digits.
  EXPECT_EQ(utcOffsetText(8 * 3600), "8:00:00.000000");
  // The offset is -12600 s. The sign is written once in front and the parts come from the absolute
  // value, so the minutes read 30 and not -30.
  EXPECT_EQ(utcOffsetText(-(3 * 3600 + 30 * 60)), "-3:30:00.000000");
  EXPECT_EQ(utcOffsetText(0), "0:00:00.000000");
  EXPECT_EQ(utcOffsetText(5 * 3600 + 45 * 60), "5:45:00.000000");
}

// A machine whose machine id can be missing and whose reads are counted.
class CountingMachine : public ScriptedMachine {
 public:
  std::string machineId() const override {
    // The count rises on each call, so a test can prove that no read took place.
    ++reads;
    return machine;
  }
  // Mutable because the counted override is const.
  mutable std::atomic<int> reads{0};
};

TEST(DeviceFingerprint, TheRecordLeavesOutWhatCannotBeRead) {
  CountingMachine machine;
  // Both halves of "cannot be read" are set up before the fingerprint exists: an empty machine id
  // and no product information.
  machine.machine.clear();
  machine.product = std::nullopt;
  DeviceFingerprint fingerprint(machine, {});
  // The sources are given in field order, first the screen resolution, then the connection kinds.
  fingerprint.setSources({[] { return std::optional<std::string>(); }, [] { return std::vector<std::string>{"wifi"}; }});
  const DeviceFingerprintRecord record = test::waitFor(fingerprint.collect());
  const nlohmann::ordered_json map = record.toMap();
  // A missing machine id is hashed as the empty text, as the panel knows it.
  EXPECT_EQ(map["device_hardware_id"], sha256Hex(""));
  // Presence alone is checked for the time zone and the language; their values are not pinned
  // here.
  EXPECT_TRUE(map.contains("device_timezone"));
  EXPECT_TRUE(map.contains("device_language"));
  EXPECT_FALSE(map.contains("screen_resolution")) << "no display size";
  // The address is never filled, so the network kind is the whole map.
  EXPECT_EQ(fingerprint.collectNetworkInfo().toMap(), (nlohmann::ordered_json{{"network_type", "wifi"}}));
  EXPECT_EQ(DeviceFingerprintRecord{}.toMap().size(), 2u) << "time zone and language, even when empty";
}

// The derivation over a store of the given firmware reading, waived or not.
struct Derivation {
  Derivation(HardwareIdOutcome smbios, bool waived) : process(start(file, clock, smbios, waived)) {}
  // Static, because it runs while the members are still being initialised and may use just the
  // ones handed to it.
  static std::unique_ptr<test::StoreProcess> start(const std::filesystem::path& file, test::FakeClock& clock,
                                                   const HardwareIdOutcome& smbios, bool waived) {
    // The waiver marker must be in the file before the store opens it, since initialising the
    // store settles which key source it uses.
    if (waived) test::seedPreferences(file, {{"storage_meta_v1_udid_waived", R"({"at":1,"detail":"x"})"}});
    auto process = std::make_unique<test::StoreProcess>(file, clock, smbios);
    test::waitFor(process->store->ensureInitialized());
    return process;
  }
  std::pair<std::string, bool> derive() { return test::waitFor(devices.deriveDeviceId()); }

  // The member order matters. The constructor's start() call uses file and clock, and devices uses
  // the store, keys, clock and fingerprint, so each must be declared above its user. Destruction
  // runs the other way round, so the manager goes before the store and the directory goes last.
  test::TempDir dir;
  std::filesystem::path file = dir.file("shared_preferences.json");
  test::FakeClock clock;
  std::unique_ptr<test::StoreProcess> process;
  CountingMachine machine;
  DeviceFingerprint fingerprint{machine, {}};
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  DeviceManager devices{*process->store, keys, ClientBootstrapTransportMode::v3Required, clock, &fingerprint};
};

// Tells a random id from a derived one by its shape: a random id has dashes, the version digit 4
// and a variant digit of 8, 9, a or b, while a derived id is 32 hex digits without dashes.
bool isRandomUuid(const std::string& id) {
  static const std::regex v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, v4);
}

TEST(DeviceIdDerivation, FromTheFirmwareUuidAndTheMachineHash) {
  Derivation d(ScriptedMachine::ok(), false);
  const auto [id, random] = d.derive();
  EXPECT_FALSE(random);
  // The id is the first 32 of the 64 hex digits of SHA-256 over the firmware UUID, ":" and the
  // hashed machine id. A change to any part of this recipe gives existing machines a new id.
  EXPECT_EQ(id, sha256Hex(ScriptedMachine::ok().value + ":" + sha256Hex(d.machine.machine)).substr(0, 32));

  d.machine.machine.clear();  // read once per process: a new fingerprint sees the missing id
  DeviceFingerprint fresh(d.machine, {});
  // The manager holds the fingerprint it was built with, so a new one is needed too; the store and
  // keys are shared.
  DeviceManager again{*d.process->store, d.keys, ClientBootstrapTransportMode::v3Required, d.clock, &fresh};
  EXPECT_EQ(test::waitFor(again.deriveDeviceId()).first,
            sha256Hex(ScriptedMachine::ok().value + ":" + sha256Hex("")).substr(0, 32))
      << "a missing machine id is hashed as the empty text";
}

TEST(DeviceIdDerivation, PlaceholdersCollisionsAndMissingHalvesGiveRandomIds) {
  // Declared outside the blocks, so each count covers the whole test up to that point.
  test::LogCapture log;
  {
    // The reading itself succeeds, so it is the placeholder rule, applied after trimming, that
    // rejects the UUID.
    Derivation d({HardwareIdStatus::ok, " 03000200-0400-0500-0006-000700080009 ", "smbios_ok"}, false);
    const auto [id, random] = d.derive();
    EXPECT_TRUE(random);
    EXPECT_TRUE(isRandomUuid(id)) << id;
    EXPECT_EQ(log.count("[DeviceManager] Ignoring placeholder hardware UUID for device id"), 1u);
    EXPECT_EQ(d.machine.reads, 0) << "no uuid and not waived: the machine id is not read";
  }
  {
    Derivation d(ScriptedMachine::ok(), false);
    const std::string collided =
        sha256Hex(ScriptedMachine::ok().value + ":" + sha256Hex(d.machine.machine)).substr(0, 32);
    // The table is filled with the very id this machine derives, which shows that the finished id
    // is checked and not its inputs.
    d.fingerprint.setCollidedDeviceIds({{collided, "C1"}});
    EXPECT_TRUE(d.derive().second);
    EXPECT_EQ(log.count("[DeviceManager] Derived a collided device id; using a random one"), 1u);
  }
  {
    Derivation d(ScriptedMachine::failed(), true);
    // The rest of the block means nothing unless the seeded waiver took effect, hence the
    // assertion.
    ASSERT_EQ(d.process->store->keySource(), "legacy_waived");
    const auto [id, random] = d.derive();
    EXPECT_FALSE(random);
    // The missing UUID leaves its half empty but the ":" stays, so the hashed text is ":" followed
    // by the machine hash.
    EXPECT_EQ(id, sha256Hex(":" + sha256Hex(d.machine.machine)).substr(0, 32)) << "waived: the machine hash alone";
  }
  {
    Derivation d(ScriptedMachine::failed(), true);
    // With both halves missing the recipe would hash the same text on every such machine, so a
    // random id has to take its place.
    d.machine.machine.clear();
    EXPECT_TRUE(d.derive().second) << "waived, no uuid, no machine id";
  }
}

}  // namespace
}  // namespace kq
