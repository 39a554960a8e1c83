// Key material and plaintext must not outlive their use in freed memory. This executable replaces
// the global allocator and OpenSSL's memory functions with ones that, while a check is armed on
// the test thread, look into every block just before it is freed for the bytes of a secret.
#include <gtest/gtest.h>
#include <malloc.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/crypto_service.h"
#include "client/secure_storage/key_hierarchy.h"
#include "client/secure_storage/rsa_key_pair_store.h"
#include "client/secure_storage/sealed_value.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "client/secure_storage/storage_keyring.h"

namespace {

// Per thread, so that blocks freed by other threads are not searched and cannot disturb the count.
thread_local bool armed = false;
// Borrowed: it has to point to a living list before `armed` is set, because `inspect` follows it
// without a null check.
const std::vector<kq::Bytes>* secrets = nullptr;
int freedWithSecret = 0;  // read and written on the armed thread only

void inspect(const void* block) {
  // Runs inside operator delete, so nothing in this function may allocate or free; that would lead
  // back into it.
  if (!armed || block == nullptr) return;
  // The usable size can exceed the requested one, so the unused tail of the block is searched too.
  // It is only valid for blocks from malloc, which is why every allocation replaced here ends
  // there.
  const std::size_t size = malloc_usable_size(const_cast<void*>(block));
  for (const kq::Bytes& secret : *secrets)
    if (size >= secret.size() && memmem(block, size, secret.data(), secret.size()) != nullptr) ++freedWithSecret;
}

void* sslMalloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* sslRealloc(void* block, std::size_t size, const char*, int) {
  // Has to come before the call, since the old block may be gone afterwards. A block that grows in
  // place is counted as well if it holds a secret.
  inspect(block);  // a block that moves is freed as it was
  return std::realloc(block, size);
}
void sslFree(void* block, const char*, int) {
  inspect(block);
  std::free(block);
}
// Before OpenSSL allocates anything: afterwards it refuses new memory functions.
const bool sslHooked = CRYPTO_set_mem_functions(sslMalloc, sslRealloc, sslFree) == 1;

void* allocate(std::size_t size) {
  // operator new must not answer null, while malloc(0) may, so an empty request asks for one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void release(void* block) noexcept {
  inspect(block);
  std::free(block);
}

}  // namespace

// Plain, array and nothrow forms are replaced together with their deletes, so that each of these
// blocks comes from malloc and passes `inspect` when it is freed, whichever form of delete is
// chosen.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }

namespace kq {
namespace {

Bytes pattern(std::uint8_t first, std::size_t size) {
  Bytes out(size);
  // Steps by 37 and wraps at 256. As 37 is odd, no value repeats within 256 bytes, which gives
  // each secret a run that is unlikely to turn up by chance.
  for (std::size_t i = 0; i < size; ++i) out[i] = std::uint8_t(first + 37 * i);
  return out;
}

// The older "ENC:" form: HMAC keystream blocks over iv | counter, then the MAC of iv | ciphertext.
std::string legacyV1Text(const Bytes& key, const Bytes& plain) {
  const Bytes iv(16, 0x44);
  Bytes payload = iv;
  Bytes block;
  for (std::size_t j = 0; j < plain.size(); ++j) {
    // One keystream block covers 32 bytes. For a 48-byte value, bytes 0 to 31 use counter 0 and
    // bytes 32 to 47 use counter 1, appended to the iv as 00 00 00 01.
    if (j % 32 == 0) {
      Bytes input = iv;
      for (int shift : {24, 16, 8, 0}) input.push_back(std::uint8_t((j / 32) >> shift));
      block = CryptoService::hmacSha256(key, input);
    }
    payload.push_back(plain[j] ^ block[j % 32]);
  }
  // Taken while the payload is still iv | ciphertext. With the MAC appended, a 48-byte value gives
  // 16 + 48 + 32 = 96 bytes before base64.
  const Bytes mac = CryptoService::hmacSha256(key, payload);
  payload.insert(payload.end(), mac.begin(), mac.end());
  return std::string(sealed_value::kV1) + base64Encode(payload);
}

Bytes oaepEncrypt(const RsaPublicKey& key, const Bytes& message) {
  const Bytes der = *base64Decode(CryptoService::encodePublicKeySpki(key));
  // `d2i_PUBKEY` moves the cursor it is given, so it gets a separate pointer and `der` stays as it
  // is.
  const unsigned char* cursor = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &cursor, long(der.size()));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  // Goes in as the room available and comes back as the length written. 512 bytes hold the result
  // of a modulus of up to 4096 bits; a 2048-bit one fills 256.
  std::size_t size = 512;
  Bytes out(size);
  const bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
                  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) == 1 &&
                  EVP_PKEY_encrypt(ctx, out.data(), &size, message.data(), message.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// The private exponent as big-endian bytes and as OpenSSL keeps it inside (little-endian words).
std::vector<Bytes> exponentSecrets(const RsaPrivateKey& key) {
  // Each secret is a 24-byte piece, so a partial copy is found too: the first is the most
  // significant end of the exponent, the second its least significant end in reversed order. The
  // exponent must have at least 24 bytes.
  const Bytes& d = key.privateExponent;
  Bytes reversed(d.rbegin(), d.rend());
  return {Bytes(d.begin(), d.begin() + 24), Bytes(reversed.begin(), reversed.begin() + 24)};
}

TEST(KeyMaterialWipe, FreedMemoryHoldsNoSecret) {
  ASSERT_TRUE(sslHooked);
  const Bytes key = pattern(0x10, 32);
  // The pattern runs 0x21, 0x46, 0x6b, 0x90, and 0x90 is a continuation byte with no lead byte
  // before it.
  const std::string value = toText(pattern(0x21, 48));  // not UTF-8: it never opens
  const std::string utf8Value(48, 'q');
  const std::string sealedValue = sealed_value::seal(key, value, "secure_device_id");
  const std::string legacyValue = legacyV1Text(key, toBytes(value));
  const std::string password = "machine|" + toText(pattern(0x30, 40));
  const Bytes salt = pattern(0x52, 32);
  const RsaKeyPair pair = CryptoService::generateRsaKeyPair();
  const Bytes oaepMessage = pattern(0x61, 32);
  const Bytes ciphertext = oaepEncrypt(pair.publicKey, oaepMessage);

  test::TempDir dir;
  test::FakeClock clock;
  test::StoreProcess process(dir.file("shared_preferences.json"), clock, test::ScriptedMachine::absent());
  RsaKeyPairStore rsa(*process.store, [&salt] { return std::optional<Bytes>(salt); });
  const std::string storedBlob = rsa.encodePrivateKey(pair.privateKey);
  // The older form (fields without version byte and tag), broken off inside the length of p.
  const Bytes tagged = *base64Decode(storedBlob);
  // Version byte, modulus and exponent each behind a 4-byte length, then two of the four length
  // bytes of p. With 256 bytes for each number the cut is at 1 + 260 + 260 + 2 = 523, so both are
  // read before the input ends.
  const std::size_t cutAt = 1 + 4 + pair.privateKey.modulus.size() + 4 + pair.privateKey.privateExponent.size() + 2;
  const std::string cutBlob = base64Encode(Bytes(tagged.begin() + 1, tagged.begin() + std::ptrdiff_t(cutAt)));
  // Drops what the store cached during the preparation, so that the rows below do not start from
  // it.
  rsa.clearCaches();

  // Keyring mode: a write key and a learned key sealed in an entry under a key-encryption key.
  const Bytes kek = pattern(0x70, 32);
  const Bytes writeKey = pattern(0x81, 32);
  const LearnedKey learnedKey(learnedKeyId(kek, pattern(0x92, 32)), "no_host", pattern(0x92, 32), 1);
  KeyringEntryMembers members;
  members.kid = kekId(kek);
  members.saltTag = "0a1b2c3d";
  members.os = "linux";
  const StorageKeyringEntry entry = StorageKeyringEntry::create(kek, members, writeKey, {learnedKey});
  // The results live outside the rows. A plain key copy dropped inside an armed action would be
  // freed with its bytes and counted, although it belongs to the caller.
  std::optional<Bytes> unwrapped;
  std::vector<LearnedKey> learned;

  std::optional<std::string> opened;
  std::optional<RsaPrivateKey> decoded;
  std::optional<Bytes> plain;
  // One armed run: the bytes to look for and the code that handles them. The rows are built before
  // arming, so copying the secrets into them is not counted.
  struct Row {
    const char* name;
    std::vector<Bytes> secrets;
    std::function<void()> action;
  };
  const Row rows[] = {
      {"sealing a value", {toBytes(utf8Value)}, [&] { (void)sealed_value::seal(key, utf8Value, "secure_device_id"); }},
      {"opening a value that is not text", {toBytes(value)},
       [&] { opened = sealed_value::openWith(key, sealedValue, "secure_device_id", sealed_value::kV3); }},
      {"opening an older value that is not text", {toBytes(value)},
       [&] { opened = sealed_value::openLegacyV1(key, legacyValue); }},
      {"memo key of a derivation", {toBytes(password)}, [&] { (void)derivationMemoKey(password, "0a1b2c3d"); }},
      {"tag of the install salt", {salt}, [&] { (void)saltTag(salt); }},
      {"RSA-OAEP decryption", exponentSecrets(pair.privateKey),
       [&] { plain = CryptoService::rsaOaepDecrypt(ciphertext, pair.privateKey); }},
      {"encoding the private key blob", exponentSecrets(pair.privateKey),
       [&] { (void)rsa.encodePrivateKey(pair.privateKey); }},
      {"decoding the private key blob", exponentSecrets(pair.privateKey),
       [&] { decoded = rsa.decodePrivateKey(storedBlob); }},
      {"decoding a blob that breaks off after the exponent", exponentSecrets(pair.privateKey),
       [&] { EXPECT_THROW(rsa.decodePrivateKey(cutBlob), RangeError); }},
      {"sub-key of the install salt", {salt}, [&] {
         // The sub-key is cached; without this the row could be answered from the cache and would
         // not touch the salt.
         rsa.clearCaches();
         (void)rsa.integritySubKey();
       }},
      {"sealing keys into a keyring entry", {writeKey, learnedKey.key},
       [&] { (void)StorageKeyringEntry::create(kek, members, writeKey, {learnedKey}); }},
      {"opening the keys of a keyring entry", {writeKey, learnedKey.key}, [&] {
         unwrapped = entry.unwrapCanonical(kek);
         learned = entry.learnedKeys(kek);
       }},
      {"rebuilding and merging learned keys", {learnedKey.key}, [&] {
         (void)entry.withLearned(kek, {learnedKey}, 2);
         (void)mergeLearnedKeys({learnedKey}, {learnedKey}, writeKey);
       }},
  };
  // The check itself sees a copy that is freed as it is.
  const std::vector<Bytes> saltOnly{salt};
  secrets = &saltOnly;
  armed = true;
  { [[maybe_unused]] const Bytes copy = salt; }
  armed = false;
  // Exactly one block, the buffer of the copy. A count of 0 would mean that frees go unseen and
  // that the zeros expected below prove nothing, so the test stops here.
  ASSERT_EQ(freedWithSecret, 1);

  for (const Row& row : rows) {
    secrets = &row.secrets;
    // The self-check above left a 1 behind, and a hit in one row must not be charged to the next.
    freedWithSecret = 0;
    armed = true;
    row.action();
    // Disarmed before the result is checked, so that only what the action itself frees is counted.
    armed = false;
    EXPECT_EQ(freedWithSecret, 0) << row.name;
  }
  // A row that did nothing would also free no secret. These checks show that the actions did their
  // work: the value that is not text stayed closed, while the message and the keys came back
  // whole.
  EXPECT_FALSE(opened);
  EXPECT_EQ(plain, oaepMessage);
  EXPECT_EQ(decoded->privateExponent, pair.privateKey.privateExponent);
  EXPECT_EQ(unwrapped, writeKey);
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned.front().key, learnedKey.key);
}

}  // namespace
}  // namespace kq
