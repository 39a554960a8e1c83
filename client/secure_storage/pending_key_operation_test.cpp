// The pending key operation journal and the text rules it shares with the panel: identity texts,
// canonical UUIDs and JSON, the record's validation, the scoped slot documents, and the store's
// persist, resume, drop and repair over a real preferences file.
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/identity_text.h"
#include "client/secure_storage/key_manager.h"
#include "client/secure_storage/pending_key_operation.h"
#include "client/secure_storage/secure_storage_test_support.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The pairs are generated once per process, on the first call, because RSA generation is slow.
// Index 0 belongs to sample() and index 1 to the Journal's generator, so a test can tell a
// journaled key from a newly generated one. No other index is valid.
const ClientIdentityMaterial& material(int which) {
  static const std::vector<ClientIdentityMaterial> pairs = [] {
    std::vector<ClientIdentityMaterial> out;
    for (int i = 0; i < 2; ++i) {
      RsaKeyPair pair = CryptoService::generateRsaKeyPair();
      out.push_back({CryptoService::encodePublicKeySpki(pair.publicKey), pair});
    }
    return out;
  }();
  return pairs[which];
}

// Catches only E: an exception of another type escapes and fails the test, so the template
// argument also checks the type. A run that throws nothing yields "no failure", which matches no
// expected text.
template <typename E>
std::string failureText(const std::function<void()>& run) {
  try {
    run();
  } catch (const E& e) {
    return e.message();
  }
  return "no failure";
}

TEST(PendingKeyOperation, IdentityTextUuidAndCanonicalJsonRules) {
  struct TextCase {
    std::string text;
    std::size_t limit;
    bool ok;
  };
  // The limit is inclusive: 128 bytes pass and 129 do not. Refused are blanks at either end
  // (U+00A0 too), the control characters U+0001 and U+0085, the empty text and the invalid UTF-8
  // byte FF; an inner é is fine. The "\xC2\xA0" literal is split because the hex escape would
  // otherwise swallow the "de" of "device".
  const std::vector<TextCase> texts = {{std::string(128, 'a'), 128, true},  {std::string(129, 'a'), 128, false},
                                       {"device ", 64, false},             {"\xC2\xA0" "device", 64, false},
                                       {"de\x01vice", 64, false},          {"de\xC2\x85vice", 64, false},
                                       {"", 64, false},                    {"d\xC3\xA9vice", 64, true},
                                       {"\xFF", 64, false}};
  for (const TextCase& c : texts) EXPECT_EQ(isIdentityText(c.text, c.limit), c.ok) << c.text;
  EXPECT_EQ(failureText<ArgumentError>([] { requireIdentityText("device ", 64, "deviceId"); }), "deviceId");

  EXPECT_TRUE(isCanonicalUuid("123e4567-e89b-42d3-a456-426614174000"));
  // The canonical form is strict: upper-case hex, a last group one digit short, and an x where the
  // first hyphen belongs are each refused.
  EXPECT_FALSE(isCanonicalUuid("123E4567-E89B-42D3-A456-426614174000"));
  EXPECT_FALSE(isCanonicalUuid("123e4567-e89b-42d3-a456-42661417400"));
  EXPECT_FALSE(isCanonicalUuid("123e4567xe89b-42d3-a456-426614174000"));
  for (int i = 0; i < 8; ++i) {
    const std::string id = newUuidV4();
    // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen come
    // before it.
    EXPECT_TRUE(isCanonicalUuid(id) && id[14] == '4') << id;
  }

  // Keys are sorted at each depth, while array elements keep their places: the 2 stays ahead of
  // the object.
  EXPECT_EQ(canonicalJson(json::parse(R"({"b":1,"a":[2,{"d":null,"c":"x"}]})")), R"({"a":[2,{"c":"x","d":null}],"b":1})");
  // Keys sort by UTF-16 code units: U+FF5E sorts after U+1F600, whose first unit is a surrogate.
  EXPECT_EQ(canonicalJson(json::parse("{\"\xEF\xBD\x9E\":1,\"\xF0\x9F\x98\x80\":2}")),
            "{\"\xF0\x9F\x98\x80\":2,\"\xEF\xBD\x9E\":1}");
}

// A valid registration that the tests alter one field at a time. The owner and the current key
// stay empty, which a registration allows.
PendingKeyOperation sample() {
  PendingKeyOperation op;
  op.airportId = "AIRPORT_00000000000A";
  op.deviceId = "0123456789abcdef0123456789abcdef";
  op.accountGeneration = 3;
  op.kind = ClientIdentityOperationKind::register_;
  op.logicalRequestId = "key-register";
  op.operationId = "123e4567-e89b-42d3-a456-426614174000";
  op.operationCreatedAt = 1'700'000'000;
  op.material = material(0);
  op.immutableRequestBody = json{{"device_id", op.deviceId}, {"public_key", op.material.publicKeyText}};
  // Computed last, since it covers the finished body; whoever changes the body must compute it
  // again.
  op.requestFingerprint = canonicalJsonFingerprint(op.immutableRequestBody);
  return op;
}

TEST(PendingKeyOperation, ValidationNamesTheFieldOrTheRecordFault) {
  struct Case {
    const char* what;
    std::function<void(PendingKeyOperation&)> spoil;
    std::string failure;
  };
  // Each case spoils one aspect of a fresh sample. Changing only the kind to refresh leaves
  // currentKey empty, so that field is named, whereas a bad operation id or creation time is
  // reported as a fault of the whole record.
  const std::vector<Case> cases = {
      {"long airport", [](PendingKeyOperation& o) { o.airportId = std::string(129, 'A'); }, "airportId"},
      {"blank device", [](PendingKeyOperation& o) { o.deviceId = "device "; }, "deviceId"},
      {"refresh without key", [](PendingKeyOperation& o) { o.kind = ClientIdentityOperationKind::refresh; }, "currentKey"},
      {"upper-case id", [](PendingKeyOperation& o) { o.operationId = "123E4567-E89B-42D3-A456-426614174000"; },
       "invalid pending client identity operation"},
      {"short id", [](PendingKeyOperation& o) { o.operationId.pop_back(); }, "invalid pending client identity operation"},
      {"no creation time", [](PendingKeyOperation& o) { o.operationCreatedAt = 0; },
       "invalid pending client identity operation"},
      {"timestamp in body",
       [](PendingKeyOperation& o) {
         o.immutableRequestBody["timestamp"] = 1;
         // The fingerprint is renewed so that the forbidden "timestamp" is the only fault. With
         // the old one the mismatch would give the same message, and the case would prove nothing.
         o.requestFingerprint = canonicalJsonFingerprint(o.immutableRequestBody);
       },
       "invalid persisted identity request"},
      {"other fingerprint", [](PendingKeyOperation& o) { o.requestFingerprint = std::string(64, '0'); },
       "invalid persisted identity request"},
  };
  // The unspoiled sample has to pass first, otherwise the failures below could come from the
  // sample itself.
  EXPECT_NO_THROW(sample().validate());
  for (const Case& c : cases) {
    PendingKeyOperation op = sample();
    c.spoil(op);
    // Stays in place when validate() throws nothing, so a missed fault shows up as a text
    // mismatch. Two catch clauses are needed because the table mixes both exception types.
    std::string failure = "no failure";
    try {
      op.validate();
    } catch (const ArgumentError& e) {
      failure = e.message();
    } catch (const StateError& e) {
      failure = e.message();
    }
    EXPECT_EQ(failure, c.failure) << c.what;
  }
}

TEST(PendingKeyOperation, ScopedSlotDocumentsAreReadOrRefused) {
  const std::string a = "AIRPORT_00000000000A", d = "0123456789abcdef";
  const std::string key = scopedEntryKey(a, d);
  // The entry key is the JSON text of an array holding the airport id and then the device id.
  EXPECT_EQ(key, "[\"AIRPORT_00000000000A\",\"0123456789abcdef\"]");
  const json entry{{"airport", a}, {"device", d}, {"x", 1}};
  EXPECT_EQ(findScopedEntry(json{{"storage_version", 2}, {"entries", {{key, entry}}}}, kKeyBundleSlot, a, d), entry);
  EXPECT_EQ(findScopedEntry(entry, kKeyBundleSlot, a, d), entry);  // the older single entry
  // A scope without an entry is an ordinary empty result, not a failure.
  EXPECT_FALSE(findScopedEntry(json{{"storage_version", 2}, {"entries", {{key, entry}}}}, kKeyBundleSlot, "AIRPORT_OTHER", d));
  struct Case {
    json document;
    std::string failure;
  };
  // Malformed documents throw instead of reading as absent. Version 2 without "entries" gets the
  // version message, and an entry whose own ids disagree with the key it is filed under is a
  // mismatch.
  const std::vector<Case> cases = {
      {json{{"airport", a}, {"device", ""}}, "scoped identity storage malformed"},
      {json{{"storage_version", 1}, {"entries", json::object()}}, "unknown identity storage version"},
      {json{{"storage_version", 2}}, "unknown identity storage version"},
      {json{{"storage_version", 2}, {"entries", {{key, 5}}}}, "scoped identity entry malformed"},
      {json{{"storage_version", 2}, {"entries", {{key, {{"airport", a}, {"device", "other"}}}}}},
       "scoped identity entry mismatch"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failureText<StateError>([&] { (void)findScopedEntry(c.document, kKeyBundleSlot, a, d); }), c.failure)
        << c.document.dump();
  // Member order must not matter here, though ordered_json keeps it and its own == compares it.
  // Array order still counts, as the next check shows.
  EXPECT_TRUE(jsonDeepEquals(json::parse(R"({"a":1,"b":[1,{"c":2,"d":3}]})"), json::parse(R"({"b":[1,{"d":3,"c":2}],"a":1})")));
  EXPECT_FALSE(jsonDeepEquals(json::parse(R"({"a":[1,2]})"), json::parse(R"({"a":[2,1]})")));
}

// A key manager over a secure store in a temporary folder, with its RSA blob store.
struct Journal {
  Journal() : process(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent()) {
    test::waitFor(process.store->ensureInitialized());
    keys.setRsaKeyPairStore(
        std::make_unique<RsaKeyPairStore>(*process.store, installSaltFromPreferences(process.prefs)));
    keys.setIdentityStorage(process.store.get(), nullptr);
    hooks = keys.pendingOperationHooks(op.airportId, op.deviceId);
  }
  // Reads the slot past the journal's hooks, so it shows what is stored even when the journal
  // would discard it.
  std::optional<json> entry() {
    return test::waitFor(keys.readScopedEntry(kPendingKeyOperationSlot, op.airportId, op.deviceId));
  }
  // The update ignores the present entry and returns the given value, which lets a test plant an
  // entry that the journal itself would not write.
  void storeEntry(json value) {
    IdentityStorage::Update put = [value](std::optional<json>) -> std::optional<json> { return value; };
    test::waitFor(IdentityStorage::writeScopedEntry(kPendingKeyOperationSlot, op.airportId, op.deviceId, put,
                                                    *process.store));
  }
  // Describes the same operation as op, so it can resume it once journaled. The generator captures
  // this, so the request must not outlive its Journal; the body builder holds its own copy of the
  // device id.
  PendingKeyOperationRequest request() const {
    PendingKeyOperationRequest r;
    r.loginGeneration = op.accountGeneration;
    r.airportId = op.airportId;
    r.deviceId = op.deviceId;
    r.kind = op.kind;
    r.logicalRequestId = op.logicalRequestId;
    const std::string deviceId = op.deviceId;
    r.bodyBuilder = [deviceId](const ClientIdentityMaterial& m) {
      return json{{"device_id", deviceId}, {"public_key", m.publicKeyText}};
    };
    r.materialGenerator = [this]() -> QCoro::Task<ClientIdentityMaterial> {
      ++generated;
      co_return material(1);
    };
    return r;
  }

  // Declaration order matters: process is built from dir and clock, so both must come before it
  // and are destroyed after it.
  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process;
  KeyManager keys{ClientBootstrapTransportMode::v3Required, clock};
  PendingKeyOperation op = sample();
  PendingKeyOperationHooks hooks;
  // Counts generator runs, which tells a new operation from a resumed one. It is mutable because
  // request() is const.
  mutable int generated = 0;
};

TEST(PendingKeyOperation, PersistKeepsTheFirstOperationAndDropRemovesOnlyItself) {
  Journal j;
  const PendingKeyOperation stored = test::waitFor(j.hooks.persistIfAbsent(j.op));
  EXPECT_TRUE(stored.sameOperation(j.op));
  // sameOperation does not compare private keys, so the prime p is checked to show that the key
  // survived export and restore.
  EXPECT_EQ(stored.material.keyPair.privateKey.p, j.op.material.keyPair.privateKey.p);
  ASSERT_TRUE(j.entry());
  EXPECT_EQ(j.entry()->size(), 13u);
  EXPECT_NE((*j.entry())["private_key"], "");

  PendingKeyOperation other = j.op;
  // Only the first digit of the id differs, which is enough to make it another operation:
  // persisting it returns the stored one, and dropping it removes nothing.
  other.operationId = "223e4567-e89b-42d3-a456-426614174000";
  EXPECT_TRUE(test::waitFor(j.hooks.persistIfAbsent(other)).sameOperation(j.op));
  test::waitFor(j.hooks.dropIfCurrent(other));
  EXPECT_TRUE(j.entry());
  test::waitFor(j.hooks.dropIfCurrent(j.op));
  EXPECT_FALSE(j.entry());
  // Once its last entry is gone, the slot itself disappears from the preferences file.
  EXPECT_FALSE(test::storedText(j.process.prefs.file(), "secure_security_client_identity_pending_operation"));
}

TEST(PendingKeyOperation, PrepareResumesTheJournaledOperationOrRefusesAnotherRequest) {
  Journal j;
  // Set 100 seconds past the sample's creation time, so the value checked below can only come from
  // the clock.
  j.clock.setNow(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'100)));
  const PendingKeyOperation first = test::waitFor(preparePendingOperation(j.hooks, j.request()));
  EXPECT_EQ(first.operationCreatedAt, 1'700'000'100);
  EXPECT_TRUE(isCanonicalUuid(first.operationId));
  EXPECT_EQ(j.generated, 1);

  PendingKeyOperationRequest again = j.request();
  again.loginGeneration = 9;  // not compared on resumption
  const PendingKeyOperation resumed = test::waitFor(preparePendingOperation(j.hooks, again));
  EXPECT_TRUE(resumed.sameOperation(first));
  EXPECT_EQ(j.generated, 1);

  PendingKeyOperationRequest otherOwner = j.request();
  // Unlike the login generation, the owner is compared: the journaled one is empty, so "42" is
  // refused rather than resumed.
  otherOwner.accountOwner = "42";
  EXPECT_EQ(failureText<StateError>([&] { test::waitFor(preparePendingOperation(j.hooks, otherOwner)); }),
            "pending client identity operation request mismatch");
  PendingKeyOperationRequest badDevice = j.request();
  // The hooks remain bound to the valid scope, so this tests the request's own id. It must fail as
  // a bad text, with ArgumentError, and not as a mismatch.
  badDevice.deviceId = "device ";
  EXPECT_EQ(failureText<ArgumentError>([&] { test::waitFor(preparePendingOperation(j.hooks, badDevice)); }),
            "deviceId");
}

TEST(PendingKeyOperation, UnusableEntryIsReportedRemovedAndReadAsNone) {
  // The mismatch case holds a well-formed public key, but from pair 1 beside the private key of
  // pair 0, so only comparing the two can reveal it.
  const std::vector<std::pair<const char*, std::function<void(json&)>>> spoils = {
      {"unknown kind", [](json& e) { e["kind"] = "rotate"; }},
      {"key pair mismatch", [](json& e) { e["replacement_public_key"] = material(1).publicKeyText; }},
      {"public key text", [](json& e) { e["replacement_public_key"] = "not a key"; }},
      {"body not an object", [](json& e) { e["immutable_request_body"] = "{}"; }},
      {"generation as text", [](json& e) { e["account_generation"] = "3"; }},
  };
  for (const auto& [what, spoil] : spoils) {
    SCOPED_TRACE(what);
    // A new Journal for each case keeps an event reported by an earlier one from satisfying the
    // outbox check.
    Journal j;
    json entry = j.op.toEntry(j.keys.encodeRsaPrivateKey(j.op.material.keyPair.privateKey));
    spoil(entry);
    j.storeEntry(entry);
    EXPECT_FALSE(test::waitFor(j.hooks.read()));
    // Checked separately, because read() returning none does not show that the entry was removed.
    EXPECT_FALSE(j.entry());
    bool reported = false;
    for (const json& event : j.process.store->readDiagOutbox())
      reported |= event.dump().find("identity_quarantined") != std::string::npos;
    EXPECT_TRUE(reported);
    // The next operation starts afresh.
    EXPECT_EQ(test::waitFor(preparePendingOperation(j.hooks, j.request())).material.publicKeyText,
              material(1).publicKeyText);
  }
}

}  // namespace
}  // namespace kq
