/*
 * Drives the key pair store against a secure store backed by a preferences file in a temporary
 * directory. Two pre-made pairs reveal which path ran: one is what the tests put into the store,
 * the other is what the probe generator hands out, so comparing the result shows whether the
 * stored key was used or replaced. The cases cover the stored forms, the exact blob layout, a
 * restart with real encryption, a missing install salt and the caches. Background rewrites are
 * waited for before their effect on the entry is checked.
 */
#include "client/secure_storage/rsa_key_pair_store.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <functional>
#include <thread>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/log_capture.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/secure_storage/storage_keys.h"

namespace kq {
namespace {

using test::ScriptedMachine;
using test::StoreProcess;

// Real pairs, made once: generation is too slow to repeat per case.
const RsaKeyPair& storedPair() {
  static const RsaKeyPair pair = CryptoService::generateRsaKeyPair();
  return pair;
}
const RsaKeyPair& freshPair() {
  // The generator reaches this on a worker thread; C++ guarantees that a function-local static is
  // initialised once even if threads race for it.
  static const RsaKeyPair pair = CryptoService::generateRsaKeyPair();
  return pair;
}

// Compares bytes, not numbers: {0x00, 0x07} and {0x07} count as different.
bool samePrivateKey(const RsaPrivateKey& a, const RsaPrivateKey& b) {
  return a.modulus == b.modulus && a.privateExponent == b.privateExponent && a.p == b.p && a.q == b.q;
}
bool samePair(const RsaKeyPair& a, const RsaKeyPair& b) {
  return a.publicKey.modulus == b.publicKey.modulus && a.publicKey.exponent == b.publicKey.exponent &&
         samePrivateKey(a.privateKey, b.privateKey);
}

// Writes the value exactly as given, without trimming zeros, so expected bytes do not depend on
// the encoder under test. An empty value becomes just four zero length bytes.
void appendField(Bytes& out, const Bytes& value) {
  for (int shift : {24, 16, 8, 0}) out.push_back(std::uint8_t(value.size() >> shift));
  out.insert(out.end(), value.begin(), value.end());
}
// The older blob form, built by hand: four integer fields, no version byte, no tag.
Bytes v1Blob(const RsaPrivateKey& key) {
  Bytes out;
  for (const Bytes* v : {&key.modulus, &key.privateExponent, &key.p, &key.q}) appendField(out, *v);
  return out;
}

// Returns the exception's text, including its type prefix such as "StateError: ", or an empty
// string when nothing was thrown.
std::string errorOf(const std::function<void()>& action) {
  try {
    action();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A generator that hands out the fresh pair and notes the thread it ran on.
struct GeneratorProbe {
  int calls = 0;
  std::thread::id thread;
  RsaKeyPairStore::Generator generator() {
    // Captures the probe's address, so the probe must stay in place for as long as a store may
    // call its generator.
    return [this] {
      ++calls;  // the loader awaits the worker, so nothing reads this meanwhile
      thread = std::this_thread::get_id();
      return freshPair();
    };
  }
};

class RsaKeyPairStoreTest : public ::testing::Test {
 protected:
  // The store has to be initialised before a test reads or writes entries; a failure here ends the
  // test before its body runs.
  void SetUp() override { ASSERT_NO_THROW(test::waitFor(store().ensureInitialized())); }

  SecureStorage& store() { return *process->store; }
  // The source refers to the current process's preferences, so a new one is needed after the
  // process object is replaced.
  InstallSaltSource salt() { return installSaltFromPreferences(process->prefs); }
  std::unique_ptr<RsaKeyPairStore> keys(GeneratorProbe& probe) {
    return std::make_unique<RsaKeyPairStore>(store(), salt(), probe.generator());
  }
  // No value means the entry is removed, which differs from storing an empty text.
  void put(const char* key, const std::optional<std::string>& value) {
    if (value) test::waitFor(store().write(key, *value));
    else test::waitFor(store().remove(key));
  }
  std::optional<std::string> get(const char* key) { return test::waitFor(store().read(key)); }
  // The sealed text as it sits in the preferences: changes with every write of the entry.
  std::optional<std::string> raw(const char* key) { return process->prefs.getString(storage_keys::valueKey(key)); }

  // Members are built in this order and destroyed in reverse, so the directory and the clock exist
  // before the process that uses them and outlast it.
  test::TempDir dir;
  test::FakeClock clock;
  std::unique_ptr<StoreProcess> process =
      std::make_unique<StoreProcess>(dir.file("shared_preferences.json"), clock, ScriptedMachine::absent());
};

// Each row fills the store, decodes the private text directly when an error is expected, loads
// through a new store object, then checks the returned pair, the log and what is stored
// afterwards.
TEST_F(RsaKeyPairStoreTest, StoredBlobTable) {
  GeneratorProbe unused;
  auto codec = keys(unused);
  const Bytes subKey = codec->integritySubKey().value();
  const std::string spki = CryptoService::encodePublicKeySpki(storedPair().publicKey);
  const std::string v2 = codec->encodePrivateKey(storedPair().privateKey);
  const Bytes v2Bytes = *base64Decode(v2);
  // Puts a valid tag on a malformed body, so the integrity check passes and the field parser is
  // what fails.
  auto tagged = [&](Bytes body) {
    const Bytes tag = CryptoService::hmacSha256(subKey, body);
    body.insert(body.end(), tag.begin(), tag.end());
    return base64Encode(body);
  };
  // Toggles the lowest bit of one byte, so position 0 turns version 0x02 into 0x03.
  auto flipped = [&](std::size_t at) {
    Bytes b = v2Bytes;
    b[at] ^= 0x01;
    return base64Encode(b);
  };
  Bytes pastEnd{0x02};
  // The first field is whole, so the error has to come from the second length.
  appendField(pastEnd, Bytes(8, 0x11));
  pastEnd.insert(pastEnd.end(), {0x00, 0x00, 0x10, 0x00, 0x22});  // second field claims 4096 bytes
  Bytes v1Cut = v1Blob(storedPair().privateKey);
  // Half the blob ends inside the private exponent. With a 256-byte modulus and exponent and
  // 128-byte primes the blob has 784 bytes and is cut at 392, while the exponent's bytes span 264
  // to 520.
  v1Cut.resize(v1Cut.size() / 2);
  GeneratorProbe foreignProbe;
  const Bytes foreignSalt(32, 0x5A);
  // Produces well-formed blobs whose tags are keyed from another salt, as if the entry came from a
  // different install.
  RsaKeyPairStore foreign(store(), [&] { return std::optional<Bytes>(foreignSalt); }, foreignProbe.generator());

  // The first two both return the stored pair and differ in whether the private entry is
  // rewritten; the third returns the generator's pair.
  enum Outcome { loaded, upgraded, regenerated };
  const char* const kMismatch = "StateError: Private key integrity check failed (HMAC mismatch)";
  const char* const kPastEnd = "RangeError: RSA private key field runs past the end";
  struct Row {
    const char* name;
    // An absent entry is nullopt, while "" is an entry that exists but holds nothing; the two take
    // different paths in the loader.
    std::optional<std::string> publicText, privateText;
    Outcome outcome;
    const char* decodeError;  // what decoding the private text raises; "" when it decodes
    const char* logLine;      // a line the loader writes; "" for none
    bool dropsRequestKey = false;
  };
  // The malformed SPKI row starts with "MII" to get past the prefix test and reach the parser,
  // whereas the PEM header fails the prefix test and takes the older-format path. The lone version
  // byte with its tag is 33 bytes, the shortest blob that passes the size check.
  const Row rows[] = {
      {"v2", spki, v2, loaded, "", ""},
      // 0x03 in front makes it the older form, whose first length (0x03……) runs past the end.
      {"v2 version byte changed", spki, flipped(0), regenerated, kPastEnd, ""},
      {"v2 body byte changed", spki, flipped(v2Bytes.size() / 2), regenerated, kMismatch,
       "[KeyManager] RSA v2 integrity mismatch — likely legacy zero-key record from pre-Finding-D fix; will "
       "regenerate RSA key pair"},
      {"v2 last tag byte changed", spki, flipped(v2Bytes.size() - 1), regenerated, kMismatch, ""},
      {"v2 under another install salt", spki, foreign.encodePrivateKey(storedPair().privateKey), regenerated, kMismatch,
       ""},
      {"v1", spki, base64Encode(v1Blob(storedPair().privateKey)), upgraded, "",
       "[KeyManager] migrated legacy v1 RSA private key blob to v2"},
      {"v2 too short", spki, base64Encode(Bytes{0x02, 0x00, 0x00, 0x00, 0x01}), regenerated,
       "ArgumentError: Private key too short for v2", ""},
      {"v2 lone version byte with its tag", spki, tagged({0x02}), regenerated, kPastEnd, ""},
      {"v2 field length past the end", spki, tagged(pastEnd), regenerated, kPastEnd, ""},
      {"v1 truncated", spki, base64Encode(v1Cut), regenerated, kPastEnd, ""},
      {"empty private text", spki, "", regenerated, "ArgumentError: Empty private key data", ""},
      {"private text not base64", spki, "%%not*base64%%", regenerated,
       "FormatException: Private key data is not base64", ""},
      {"public key not SPKI", "MIIBIjANnot-a-key", v2, regenerated, "",
       "[KeyManager] stored RSA public key SPKI malformed; regenerating"},
      {"public key of the older format", "-----BEGIN RSA PUBLIC KEY-----", v2, regenerated, "", "", true},
      {"public key only", spki, std::nullopt, regenerated, "", ""},
      {"private key only", std::nullopt, v2, regenerated, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    put(kRsaPublicKeyEntry, row.publicText);
    put(kRsaPrivateKeyEntry, row.privateText);
    // Written again for each row, because the older-format row removes these entries.
    for (const char* key : {"security_master_key", "security_key_id", "security_key_info"}) put(key, "request-key");
    const auto privateBefore = raw(kRsaPrivateKeyEntry);
    // Only failing texts are decoded here. Decoding the v1 row would start a second background
    // rewrite that races with the loader's.
    if (row.decodeError[0] != '\0') {
      EXPECT_EQ(errorOf([&] { codec->decodePrivateKey(*row.privateText); }), row.decodeError);
    }

    // Capture starts after the direct decode, which logs the same mismatch line and would
    // otherwise raise the count to 2.
    test::LogCapture log;
    GeneratorProbe probe;
    // A new object per row, since a cached pair would hide what the store holds.
    auto manager = keys(probe);
    const RsaKeyPair pair = test::waitFor(manager->loadOrCreate());
    if (row.outcome == upgraded) {
      // The rewrite is detached and may still be running when the load returns. A changed sealed
      // text shows that the write took place.
      ASSERT_TRUE(test::waitUntil([&] { return raw(kRsaPrivateKeyEntry) != privateBefore; }));
    }
    // The migration line is logged only after the write completes, so remaining events must run
    // before the log is checked.
    test::drainEvents();

    EXPECT_TRUE(samePair(pair, row.outcome == regenerated ? freshPair() : storedPair()));
    EXPECT_EQ(probe.calls, row.outcome == regenerated ? 1 : 0);
    if (row.logLine[0] != '\0') {
      EXPECT_EQ(log.count(row.logLine), 1u);
    }
    // The slice covers characters 8 to 39, so only a text longer than 40 is sure to fill it; short
    // rows are skipped.
    if (row.privateText && row.privateText->size() > 40) {
      EXPECT_EQ(log.count(row.privateText->substr(8, 32)), 0u);  // no blob in the log
    }

    const auto publicAfter = get(kRsaPublicKeyEntry);
    const auto privateAfter = get(kRsaPrivateKeyEntry);
    ASSERT_TRUE(publicAfter && privateAfter);
    EXPECT_EQ(*publicAfter, CryptoService::encodePublicKeySpki(pair.publicKey));
    if (row.outcome == loaded) {
      EXPECT_EQ(raw(kRsaPrivateKeyEntry), privateBefore);  // not rewritten
    }
    // What is stored now is the tagged form of the pair in use.
    const Bytes blob = *base64Decode(*privateAfter);
    EXPECT_EQ(blob.front(), 0x02);
    // The codec's sub-key comes from the same install salt, so this also checks the tag the loader
    // wrote.
    EXPECT_TRUE(samePrivateKey(codec->decodePrivateKeyV2(blob), pair.privateKey));

    // Ordinary regeneration leaves the request key entries in place; only the older-format path
    // drops them.
    for (const char* key : {"security_master_key", "security_key_id", "security_key_info"})
      EXPECT_EQ(get(key).has_value(), !row.dropsRequestKey) << key;
  }
}

TEST_F(RsaKeyPairStoreTest, EncodedBlobIsVersionFieldsAndTag) {
  GeneratorProbe unused;
  auto keys = this->keys(unused);
  struct Row {
    RsaPrivateKey key;
    Bytes body;  // after the version byte
  };
  // In the second row {0x00, 0x00, 0x80} shrinks to one byte and the empty value grows to one, so
  // each field takes 4 + 1 bytes and the whole blob is 1 + 20 + 32 = 53.
  const Row rows[] = {
      {storedPair().privateKey, v1Blob(storedPair().privateKey)},
      // Integers are their minimal magnitude: leading zero bytes go, zero is one 0x00 byte.
      {{{0x00, 0x00, 0x80}, {0x00}, {}, {0x07}},
       {0, 0, 0, 1, 0x80, 0, 0, 0, 1, 0x00, 0, 0, 0, 1, 0x00, 0, 0, 0, 1, 0x07}},
  };
  for (const Row& row : rows) {
    const Bytes blob = *base64Decode(keys->encodePrivateKey(row.key));
    // Asserted before slicing, because the ranges below subtract the 32-byte tag from the end.
    ASSERT_EQ(blob.size(), 1 + row.body.size() + 32);
    EXPECT_EQ(blob.front(), 0x02);
    EXPECT_EQ(Bytes(blob.begin() + 1, blob.end() - 32), row.body);
    const Bytes versioned(blob.begin(), blob.end() - 32);
    EXPECT_EQ(Bytes(blob.end() - 32, blob.end()), CryptoService::hmacSha256(*keys->integritySubKey(), versioned));
  }
}

TEST_F(RsaKeyPairStoreTest, GeneratedPairRoundTripsAndOpensOaepMessages) {
  const auto uiThread = std::this_thread::get_id();
  std::thread::id generatedOn;
  RsaKeyPairStore::Generator generate = [&generatedOn] {
    generatedOn = std::this_thread::get_id();
    return CryptoService::generateRsaKeyPair();
  };
  // Declared outside the block because the store object inside holds a reference to the process's
  // store and must be gone before the process is reset.
  RsaKeyPair made;
  {
    RsaKeyPairStore keys(store(), salt(), generate);
    made = test::waitFor(keys.loadOrCreate());
  }
  // A default-constructed id belongs to no thread, so this shows that the generator ran at all.
  EXPECT_NE(generatedOn, std::thread::id());
  EXPECT_NE(generatedOn, uiThread);

  // A later process loads the same pair from the store.
  process.reset();
  // Opens the same preferences file with new objects, so the pair can only come from what was
  // stored.
  process = std::make_unique<StoreProcess>(dir.file("shared_preferences.json"), clock, ScriptedMachine::absent());
  ASSERT_NO_THROW(test::waitFor(store().ensureInitialized()));
  GeneratorProbe probe;
  auto keys = this->keys(probe);
  const RsaKeyPair loaded = test::waitFor(keys->loadOrCreate());
  EXPECT_EQ(probe.calls, 0);
  EXPECT_TRUE(samePair(loaded, made));

  // The panel's side: encrypt to the stored public key with RSA-OAEP (SHA-256, MGF1-SHA-256).
  const Bytes der = *base64Decode(*get(kRsaPublicKeyEntry));
  // d2i_PUBKEY advances the pointer it is given, so it gets a separate cursor.
  const unsigned char* cursor = der.data();
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKey(d2i_PUBKEY(nullptr, &cursor, long(der.size())),
                                                                 &EVP_PKEY_free);
  ASSERT_TRUE(publicKey);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(publicKey.get(), nullptr),
                                                                   &EVP_PKEY_CTX_free);
  const Bytes message = CryptoService::randomBytes(32);
  std::size_t size = 0;
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
  // The padding mode comes first: OpenSSL accepts the OAEP digest settings only once OAEP padding
  // is selected.
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
  // With a null output this call only reports the largest size needed. The second call writes the
  // ciphertext and its actual length, to which the buffer is then cut.
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &size, message.data(), message.size()), 1);
  Bytes ciphertext(size);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), ciphertext.data(), &size, message.data(), message.size()), 1);
  ciphertext.resize(size);
  EXPECT_EQ(CryptoService::rsaOaepDecrypt(ciphertext, loaded.privateKey), message);
}

TEST_F(RsaKeyPairStoreTest, WithoutInstallSaltANewPairIsKeptButNotStored) {
  GeneratorProbe probe;
  RsaKeyPairStore keys(store(), [] { return std::optional<Bytes>(); }, probe.generator());
  EXPECT_EQ(errorOf([&] { test::waitFor(keys.loadOrCreate()); }),
            "StateError: RSA private-key encode: integrity sub-key unavailable (install salt missing). Refusing to "
            "encode with weak key.");
  // The failure comes before the private entry is written, though the public one is already
  // stored.
  EXPECT_FALSE(get(kRsaPrivateKeyEntry));
  // The unsaved pair serves the rest of the process; the next start makes another.
  EXPECT_TRUE(samePair(test::waitFor(keys.loadOrCreate()), freshPair()));
  // One call across both loads: the second was answered from the cache.
  EXPECT_EQ(probe.calls, 1);
  // At 40 bytes the blob passes the 33-byte minimum, so the missing sub-key is what stops it.
  EXPECT_EQ(errorOf([&] { keys.decodePrivateKeyV2(Bytes(40, 0x02)); }),
            "StateError: RSA private-key v2 decode: integrity sub-key unavailable");
}

TEST_F(RsaKeyPairStoreTest, OlderBlobWithoutInstallSaltIsUsedAndKeptUntilASaltExists) {
  std::optional<Bytes> installSalt;
  GeneratorProbe probe;
  // The source reads the local variable by reference, so assigning it later makes a salt appear in
  // the running store.
  RsaKeyPairStore keys(store(), [&] { return installSalt; }, probe.generator());
  put(kRsaPublicKeyEntry, CryptoService::encodePublicKeySpki(storedPair().publicKey));
  const std::string v1 = base64Encode(v1Blob(storedPair().privateKey));
  put(kRsaPrivateKeyEntry, v1);
  {
    test::LogCapture log;
    EXPECT_TRUE(samePair(test::waitFor(keys.loadOrCreate()), storedPair()));
    test::drainEvents();
    EXPECT_EQ(log.count("[KeyManager] v1→v2 RSA upgrade deferred: integrity sub-key unavailable (install salt "
                        "missing?)"),
              1u);
  }
  EXPECT_EQ(get(kRsaPrivateKeyEntry), v1);

  // The next decode tries again, now with a salt.
  installSalt = Bytes(32, 0x33);
  // Taken before the decode, which starts the rewrite that the wait below looks for.
  const auto before = raw(kRsaPrivateKeyEntry);
  EXPECT_TRUE(samePrivateKey(keys.decodePrivateKey(v1), storedPair().privateKey));
  ASSERT_TRUE(test::waitUntil([&] { return raw(kRsaPrivateKeyEntry) != before; }));
  EXPECT_TRUE(samePrivateKey(keys.decodePrivateKey(*get(kRsaPrivateKeyEntry)), storedPair().privateKey));
  EXPECT_EQ(base64Decode(*get(kRsaPrivateKeyEntry))->front(), 0x02);
}

TEST_F(RsaKeyPairStoreTest, SubKeyAndPairAreCachedUntilTheIdentityReset) {
  std::optional<Bytes> installSalt;
  GeneratorProbe probe;
  RsaKeyPairStore keys(store(), [&] { return installSalt; }, probe.generator());
  EXPECT_FALSE(keys.integritySubKey());
  installSalt = Bytes(32, 0x01);
  const auto first = keys.integritySubKey();  // an absent result is not cached
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32u);
  const std::string blob = keys.encodePrivateKey(storedPair().privateKey);

  // Changing the salt has no effect yet, because the sub-key derived from the first one is still
  // cached.
  installSalt = Bytes(32, 0x02);
  EXPECT_EQ(keys.integritySubKey(), first);
  EXPECT_TRUE(samePrivateKey(keys.decodePrivateKey(blob), storedPair().privateKey));
  test::waitFor(keys.loadOrCreate());
  // Without the public entry a second look at the store would find no complete pair and call the
  // generator again, so a count of 1 shows that the cache answered.
  put(kRsaPublicKeyEntry, std::nullopt);
  EXPECT_TRUE(samePair(test::waitFor(keys.loadOrCreate()), freshPair()));
  EXPECT_EQ(probe.calls, 1);  // the cached pair, the store is not read

  keys.clearCaches();
  EXPECT_NE(keys.integritySubKey(), first);
  // The blob was tagged under the sub-key of the first salt, while the current one comes from the
  // second.
  EXPECT_EQ(errorOf([&] { keys.decodePrivateKey(blob); }),
            "StateError: Private key integrity check failed (HMAC mismatch)");
  // The public entry is still gone, so with an empty cache a second pair has to be generated.
  test::waitFor(keys.loadOrCreate());
  EXPECT_EQ(probe.calls, 2);
}

}  // namespace
}  // namespace kq
