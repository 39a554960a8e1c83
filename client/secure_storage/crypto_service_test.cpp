/*
 * Checks the cryptographic operations against published vectors, against OpenSSL's own encoding
 * and by round trips with damaged input. The small helpers at the top turn hex and base64 literals
 * into bytes and back, so a fault in those conversions shows up across many tests. publicPkey and
 * oaepEncrypt play the other party of the RSA exchange, because the service itself only decrypts.
 * No state is shared between tests; each makes its own keys and, where the master key matters, its
 * own instance.
 */
#include "client/secure_storage/crypto_service.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "client/foundation/errors/platform_exceptions.h"

namespace kq {
namespace {

std::string hex(const Bytes& b) { return hexEncode(b); }
Bytes unhex(std::string_view h) { return CryptoService::hexDecode(h); }
// Dereferences the result unchecked, so it is only for base64 known to be valid.
Bytes der(const std::string& base64) { return *base64Decode(base64); }

TEST(CryptoServiceTest, DigestAndMacMatchPublishedVectors) {
  EXPECT_EQ(hex(CryptoService::sha256(std::string_view(""))),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(CryptoService::sha256(std::string_view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  struct Case { Bytes key; std::string data; std::string mac; };
  const Case cases[] = {  // RFC 4231 cases 1, 2 and 6 (a key longer than the block is hashed first)
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {toBytes("Jefe"), "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    // The MAC is computed through the string_view overload and verified below through the Bytes
    // one, so one vector holds both to the same result.
    EXPECT_EQ(hex(CryptoService::hmacSha256(c.key, c.data)), c.mac) << c.data;
    EXPECT_TRUE(CryptoService::verifyHmacSha256(c.key, toBytes(c.data), unhex(c.mac)));
  }
}

TEST(CryptoServiceTest, HmacCheckRefusesShortAndAlteredMacs) {
  const Bytes key = toBytes("k"), data = toBytes("payload");
  const Bytes mac = CryptoService::hmacSha256(key, data);
  // One flipped bit at each end shows that the comparison covers the first byte as well as the
  // last.
  Bytes first = mac, last = mac;
  first.front() ^= 1;
  last.back() ^= 1;
  EXPECT_FALSE(CryptoService::verifyHmacSha256(key, data, Bytes(mac.begin(), mac.end() - 1)));
  EXPECT_FALSE(CryptoService::verifyHmacSha256(key, data, first));
  EXPECT_FALSE(CryptoService::verifyHmacSha256(key, data, last));
  // Called directly because verifyHmacSha256 turns away a 31-byte MAC before it gets to this
  // comparison.
  EXPECT_FALSE(constantTimeEquals(mac, Bytes(mac.begin(), mac.end() - 1)));
}

TEST(CryptoServiceTest, Pbkdf2MatchesPublishedVectors) {
  // With one iteration the XOR loop does not run, so this isolates the first MAC over the salt and
  // block number.
  EXPECT_EQ(hex(CryptoService::pbkdf2HmacSha256("password", toBytes("salt"), 1, 32)),
            "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b");
  EXPECT_EQ(hex(CryptoService::pbkdf2HmacSha256("password", toBytes("salt"), 4096, 32)),
            "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a");
  // 64 bytes take two blocks, so the second half is right only if the block number advances to 2.
  EXPECT_EQ(hex(CryptoService::pbkdf2HmacSha256("passwd", toBytes("salt"), 1, 64)),  // RFC 7914
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
  // A password of a whole hash block is the HMAC key as it is; a longer one is hashed first. An
  // output that is not a whole number of blocks ends inside its last one.
  EXPECT_EQ(hex(CryptoService::pbkdf2HmacSha256(std::string(64, 'k'), toBytes("salt"), 2, 32)),
            "a858736c1761ff7ff75351b00e8314761c199f7cc28eea967495340c34228e87");
  std::string longPassword;
  // Three times 24 characters make 72, more than the 64-byte block. The 40 bytes requested below
  // end 8 bytes into the second output block.
  for (int i = 0; i < 3; ++i) longPassword += "passwordPASSWORDpassword";
  EXPECT_EQ(hex(CryptoService::pbkdf2HmacSha256(longPassword, toBytes("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, 40)),
            "54f1e83aac97884547137ccb9fd85c512913cc2ab466a16572d9b23ca6c99f5b3cbcd8eaec15db46");
}

TEST(CryptoServiceTest, AesGcmMatchesNistVectorsAndRefusesTampering) {
  struct Case { std::string key, iv, plain, aad, cipher, tag; };
  const std::string k15 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
  const std::string p15 = "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                          "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
  const std::string c15 = "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                          "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad";
  // The last entry cuts the text to 120 hex digits, which is 60 bytes or three AES blocks and 12
  // bytes, so it covers a partly filled block together with additional data.
  const Case cases[] = {  // NIST GCM test cases 13 to 16 (AES-256)
      {std::string(64, '0'), std::string(24, '0'), "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "", "cea7403d4d606b6e074ec5d3baf39d18",
       "d0d1c8a799996bf0265b98b5d48ab919"},
      {k15, "cafebabefacedbaddecaf888", p15, "", c15, "b094dac5d93471bdec1a502270e3cc6c"},
      {k15, "cafebabefacedbaddecaf888", p15.substr(0, 120), "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       c15.substr(0, 120), "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    const Bytes sealed = CryptoService::aesGcmSeal(unhex(c.key), unhex(c.iv), unhex(c.plain), unhex(c.aad));
    EXPECT_EQ(hex(sealed), c.cipher + c.tag);
    // An empty optional differs even from an empty vector, so the entry without plaintext still
    // proves that opening succeeded.
    EXPECT_EQ(CryptoService::aesGcmOpen(unhex(c.key), unhex(c.iv), sealed, unhex(c.aad)), unhex(c.plain));
    // Index 0 hits the ciphertext, or the tag when there is no plaintext; the last index is always
    // in the tag.
    for (std::size_t i : {std::size_t(0), sealed.size() - 1}) {
      Bytes bad = sealed;
      bad[i] ^= 0x01;
      EXPECT_FALSE(CryptoService::aesGcmOpen(unhex(c.key), unhex(c.iv), bad, unhex(c.aad)));
    }
    Bytes otherKey = unhex(c.key);
    otherKey[5] ^= 0x80;
    EXPECT_FALSE(CryptoService::aesGcmOpen(otherKey, unhex(c.iv), sealed, unhex(c.aad)));
    // Without plaintext this leaves 15 bytes, refused for being shorter than a tag. In the other
    // cases the last 16 bytes are no longer the real tag, so the check fails.
    EXPECT_FALSE(CryptoService::aesGcmOpen(unhex(c.key), unhex(c.iv), Bytes(sealed.begin(), sealed.end() - 1),
                                           unhex(c.aad)));
  }
}

TEST(CryptoServiceTest, MasterKeyGuardsTheEnvelopeCipher) {
  CryptoService crypto;
  try {
    // No key is set yet, so the call has to stop in checkInitialized.
    crypto.encrypt(toBytes("x"));
    FAIL();
  } catch (const StateError& e) {
    EXPECT_EQ(e.message(), "CryptoService not initialized. Call initialize() first.");
  }
  try {
    crypto.setMasterKey(Bytes(31, 1));
    FAIL();
  } catch (const ArgumentError& e) {
    EXPECT_EQ(e.message(), "Master key must be 32 bytes");
  }
  // The refused 31-byte key must not have marked the service as ready.
  EXPECT_THROW(crypto.checkInitialized(), StateError);
  crypto.setMasterKey(Bytes(32, 7));
  const AesGcmBox box = crypto.encrypt(toBytes("secret"));
  EXPECT_EQ(box.nonce.size(), 12u);
  EXPECT_EQ(box.tag.size(), 16u);
  // Only a lower bound, since the value comes from the system clock.
  EXPECT_GT(box.timestamp, 1700000000);
  // The same text under the same key must still get a new nonce.
  EXPECT_NE(crypto.encrypt(toBytes("secret")).nonce, box.nonce);
  EXPECT_EQ(toText(crypto.decrypt(box)), "secret");
  // Changes a copy, because the intact box is needed again after the wipe.
  AesGcmBox bad = box;
  bad.tag[15] ^= 1;
  EXPECT_THROW(crypto.decrypt(bad), CipherException);
  crypto.wipeMasterKey();
  // Expects StateError and not CipherException: the key check comes before the cipher, even for a
  // box that opened a moment ago.
  EXPECT_THROW(crypto.decrypt(box), StateError);
  EXPECT_THROW(crypto.encrypt(toBytes("secret")), StateError);
}

TEST(CryptoServiceTest, RandomBytesAreBounded) {
  EXPECT_EQ(CryptoService::randomBytes(0).size(), 0u);
  // The limit itself is allowed; one byte more throws.
  EXPECT_EQ(CryptoService::randomBytes(CryptoService::kMaxRandomRequest).size(), CryptoService::kMaxRandomRequest);
  EXPECT_THROW(CryptoService::randomBytes(CryptoService::kMaxRandomRequest + 1), ArgumentError);
  // Two equal 32-byte draws have a chance of 1 in 2^256, so this does not fail by luck.
  EXPECT_NE(CryptoService::randomBytes(32), CryptoService::randomBytes(32));
}

TEST(CryptoServiceTest, HexDecoding) {
  // Upper and lower case may be mixed within one string.
  EXPECT_EQ(CryptoService::hexDecode("0Ab0"), (Bytes{0x0A, 0xB0}));
  EXPECT_EQ(CryptoService::hexDecode("0A0b"), (Bytes{0x0A, 0x0B}));
  EXPECT_TRUE(CryptoService::hexDecode("").empty());
  try {
    // All three characters are valid digits, so the length alone causes the error.
    CryptoService::hexDecode("abc");
    FAIL();
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), "Hex string has odd length");
  }
  // A valid first digit must not hide an invalid second one.
  EXPECT_THROW(CryptoService::hexDecode("0g"), FormatException);
}

TEST(CryptoServiceTest, ResponseRequestId) {
  const std::string id = "0123456789abcdef";
  struct Case { HttpHeaderLines headers; std::optional<std::string> expected; };
  // Besides the choice between lines, the table fixes the format: a trailing space is trimmed
  // away, while upper-case digits and an id of 15 characters give nullopt.
  const Case cases[] = {
      {{{"x-kq-request-id", id}}, id},
      // Two lines: the first one, the exact name before another case.
      {{{"x-kq-request-id", id}, {"x-kq-request-id", "fedcba9876543210"}}, id},
      {{{"X-KQ-Request-Id", "fedcba9876543210"}, {"x-kq-request-id", id}}, id},
      {{{"X-KQ-Request-Id", id}, {"X-Kq-Request-Id", "fedcba9876543210"}}, id},
      {{{"X-KQ-Request-Id", id + " "}}, id},
      {{{"X-KQ-Request-Id", "0123456789ABCDEF"}}, std::nullopt},
      {{{"x-kq-request-id", id.substr(1)}}, std::nullopt},
      {{{"x-other", id}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(responseRequestId(c.headers), c.expected);
}

TEST(CryptoServiceTest, SpkiIntegersFollowDerRules) {
  // A modulus with its top bit set gets one 0x00 in front; 65537 encodes as 02 03 01 00 01.
  const RsaPublicKey key{Bytes{0xC0, 0x01}, Bytes{0x01, 0x00, 0x01}};
  const Bytes bytes = der(CryptoService::encodePublicKeySpki(key));
  // The literal is split by element so that the lengths can be added up. The key sequence holds 5
  // + 5 = 10 bytes (0a), the bit string 1 + 2 + 10 = 13 (0d), and the outer sequence 15 for the
  // algorithm plus 15 for the bit string, 30 in all (1e).
  EXPECT_EQ(hex(bytes), "301e" "300d06092a864886f70d0101010500" "030d00" "300a" "020300c001" "0203010001");
  // Redundant leading zeros are dropped, zero stays one byte.
  EXPECT_EQ(hex(der(CryptoService::encodePublicKeySpki({Bytes{0x00, 0x00, 0x7F}, Bytes{0x00}}))),
            "301a" "300d06092a864886f70d0101010500" "030900" "3006" "02017f" "020100");
}

TEST(CryptoServiceTest, SpkiReaderNamesTheBrokenElement) {
  const Bytes good = der(CryptoService::encodePublicKeySpki({Bytes{0xC0, 0x01}, Bytes{0x01, 0x00, 0x01}}));
  // Changes one byte in a fresh copy, so good stays intact for the later checks.
  auto with = [&](std::size_t index, std::uint8_t value) {
    Bytes b = good;
    b[index] = value;
    return b;
  };
  // Offsets in the encoding above: 0 outer, 2 algorithm, 17 bit string, 20 key sequence, 22 modulus,
  // 27 exponent.
  struct Case { Bytes der; std::string message; };
  // Each entry breaks one tag and leaves all lengths alone, so the reader gets as far as that
  // element and has to name it.
  const Case cases[] = {
      {with(0, 0x31), "Invalid SPKI: expected SEQUENCE"},
      {with(2, 0x31), "Invalid SPKI: expected AlgorithmIdentifier"},
      {with(17, 0x04), "Invalid SPKI: expected BIT STRING"},
      {with(20, 0x31), "Invalid SPKI: expected RSAPublicKey SEQUENCE"},
      {with(22, 0x03), "Invalid SPKI: expected modulus INTEGER"},
      {with(27, 0x03), "Invalid SPKI: expected exponent INTEGER"},
  };
  for (const auto& c : cases) {
    try {
      CryptoService::readPublicKeySpkiDer(c.der);
      // ADD_FAILURE records the miss and goes on, where FAIL would leave the test and skip the
      // remaining entries.
      ADD_FAILURE() << c.message;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.message(), c.message);
    }
    // The base64 entry point gives nullopt for the same bytes, without the detail.
    EXPECT_FALSE(CryptoService::parsePublicKeySpki(base64Encode(c.der)));
  }
  // Tries every proper prefix, the empty one included. The exponent is the last element, so each
  // cut removes at least one byte the reader needs.
  for (std::size_t cut = 0; cut < good.size(); ++cut)
    EXPECT_FALSE(CryptoService::parsePublicKeySpki(base64Encode(Bytes(good.begin(), good.begin() + long(cut)))));
  EXPECT_FALSE(CryptoService::parsePublicKeySpki("not base64!"));
  // The algorithm identifier is skipped unread: any content parses.
  Bytes otherAlgorithm = good;
  // The algorithm's content starts at offset 4, so this changes a byte inside it and leaves its
  // length as it was.
  otherAlgorithm[6] = 0x07;
  const auto parsed = CryptoService::parsePublicKeySpki(base64Encode(otherAlgorithm));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->modulus, (Bytes{0xC0, 0x01}));
}

// OpenSSL's own view of the generated key, to check the encoder and to encrypt for the decrypter.
EVP_PKEY* publicPkey(const RsaPublicKey& key) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* n = BN_bin2bn(key.modulus.data(), int(key.modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(key.exponent.data(), int(key.exponent.size()), nullptr);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  // Stays null when the import fails, which the caller has to test. The caller also owns the
  // result and releases it with EVP_PKEY_free.
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return pkey;
}

Bytes oaepEncrypt(EVP_PKEY* pkey, const Bytes& plain) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  // Padding and both digests have to match those in rsaOaepDecrypt, or the round trip fails.
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
  EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
  EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
  std::size_t size = 0;
  // The null output makes this a size query; the second call encrypts.
  EVP_PKEY_encrypt(ctx, nullptr, &size, plain.data(), plain.size());
  Bytes out(size);
  EVP_PKEY_encrypt(ctx, out.data(), &size, plain.data(), plain.size());
  EVP_PKEY_CTX_free(ctx);
  out.resize(size);
  return out;
}

TEST(CryptoServiceTest, RsaPairEncodesParsesAndDecrypts) {
  const RsaKeyPair pair = CryptoService::generateRsaKeyPair();
  EXPECT_EQ(pair.publicKey.exponent, (Bytes{0x01, 0x00, 0x01}));
  // 256 bytes are the 2048 bits requested, with no sign byte in front.
  EXPECT_EQ(pair.publicKey.modulus.size(), 256u);

  const std::string spki = CryptoService::encodePublicKeySpki(pair.publicKey);
  // These three characters carry the first 18 bits of 30 82 01, a SEQUENCE whose length takes two
  // bytes.
  EXPECT_EQ(spki.substr(0, 3), "MII");
  const auto parsed = CryptoService::parsePublicKeySpki(spki);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->modulus, pair.publicKey.modulus);
  EXPECT_EQ(parsed->exponent, pair.publicKey.exponent);

  EVP_PKEY* pkey = publicPkey(pair.publicKey);
  ASSERT_NE(pkey, nullptr);
  unsigned char* reference = nullptr;
  // Because reference is null, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free
  // below.
  const int referenceSize = i2d_PUBKEY(pkey, &reference);
  EXPECT_EQ(der(spki), Bytes(reference, reference + referenceSize));  // byte for byte OpenSSL's DER
  OPENSSL_free(reference);

  const Bytes message = toBytes("32-byte session key material....");
  Bytes cipher = oaepEncrypt(pkey, message);
  EVP_PKEY_free(pkey);
  EXPECT_EQ(CryptoService::rsaOaepDecrypt(cipher, pair.privateKey), message);
  cipher[100] ^= 0x01;
  // One input has a flipped bit, the other is also a byte short. Both must end in the same
  // message, so the error does not reveal which step failed.
  for (const Bytes& bad : {cipher, Bytes(cipher.begin(), cipher.end() - 1)}) {
    try {
      CryptoService::rsaOaepDecrypt(bad, pair.privateKey);
      ADD_FAILURE();
    } catch (const StateError& e) {
      EXPECT_EQ(e.message(), "RSA decryption failed");
    }
  }
}

TEST(ByteCodecTest, Base64IsStrict) {
  // Lengths 0 to 4 cover every padding form: none, two signs and one.
  for (std::size_t n = 0; n < 5; ++n) {
    // Three 0xFB bytes encode as "+/v7", which brings in the two characters that are neither
    // letters nor digits.
    const Bytes b(n, 0xFB);
    EXPECT_EQ(base64Decode(base64Encode(b)), b);
  }
  EXPECT_EQ(base64Encode(toBytes("foob")), "Zm9vYg==");
  // In order: a missing pad sign, a space, padding in the middle, the URL-safe alphabet, and a
  // character after a pad sign.
  for (const char* bad : {"Zm9vYg=", "Zm9v Yg==", "Zm9=Yg==", "Zm9vYg-_", "Zg=a"}) EXPECT_FALSE(base64Decode(bad)) << bad;
}

}  // namespace
}  // namespace kq
