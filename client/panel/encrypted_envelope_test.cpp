/*
 * Exercises the static envelope functions of EncryptedHttpClient without a network: sealing a
 * request, opening an answer, and checking the shape of a decrypted relay answer. A test builds a
 * valid envelope with sealAnswer, changes one detail, and passes it to decryptResponseEnvelope or,
 * when it must be refused, to openFails. Time comes from a FakeClock, so the freshness limits can
 * be hit to the second. The two tables pin the exact message of a refusal and, where an input has
 * two faults, which one is reported.
 */
#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/panel/encrypted_http_client.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Bytes run 1, 8, 15 up to 218 for i = 31, so all 32 differ, none wraps past 255, and a run can be
// repeated with the same key.
Bytes fixedKey() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return key;
}

std::int64_t seconds(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

// What the panel would send: the answer sealed with the key at `timestamp`.
json sealAnswer(const std::string& text, const Bytes& key, std::int64_t timestamp) {
  const Bytes nonce = CryptoService::randomBytes(12);
  Bytes sealed = CryptoService::aesGcmSeal(key, nonce, toBytes(text));
  // aesGcmSeal appends the 16-byte tag to the ciphertext, while the envelope carries the two
  // apart. The tag must be copied out before the resize drops it.
  const Bytes tag(sealed.end() - 16, sealed.end());
  sealed.resize(sealed.size() - 16);
  json envelope{{"encrypted_data", base64Encode(sealed)}, {"iv", base64Encode(nonce)}, {"tag", base64Encode(tag)},
                {"timestamp", timestamp}};
  // The signature covers the base64 texts as they stand in the envelope, not the raw bytes, so
  // these members must be filled in before signing.
  const std::string signed_ = EncryptedHttpClient::signingText(envelope["encrypted_data"].get<std::string>(),
                                                               envelope["iv"].get<std::string>(),
                                                               envelope["tag"].get<std::string>(), timestamp);
  envelope["signature"] = hexEncode(CryptoService::hmacSha256(EncryptedHttpClient::signingKeyOf(key), signed_));
  return envelope;
}

// Signs the envelope again after a change, so that a test gets past the signature check and
// reaches the one behind it.
void resign(json& envelope, const Bytes& key) {
  envelope["signature"] = hexEncode(CryptoService::hmacSha256(
      EncryptedHttpClient::signingKeyOf(key),
      EncryptedHttpClient::signingText(envelope["encrypted_data"].get<std::string>(), envelope["iv"].get<std::string>(),
                                       envelope["tag"].get<std::string>(), envelope["timestamp"].get<std::int64_t>())));
}

// Hands the exception back by value so a test can examine its message and flags together. If the
// envelope opens after all, the test is marked failed and a blank exception returned, which lets
// the remaining table rows still run.
EncryptedHttpException openFails(const json& envelope, const Bytes& key, const Clock& clock) {
  try {
    (void)EncryptedHttpClient::decryptResponseEnvelope(envelope, key, clock);
  } catch (const EncryptedHttpException& e) {
    return e;
  }
  ADD_FAILURE() << "opened: " << envelope.dump();
  return EncryptedHttpException(0, "");
}

TEST(EncryptedHttpClientEnvelope, SigningKeyIsTheHexDigestOfTheKey) {
  // SHA-256 of 32 zero bytes.
  EXPECT_EQ(toText(EncryptedHttpClient::signingKeyOf(Bytes(32, 0))),
            "66687aadf862bd776c8fc18b8e9f8e20089714856ee233b3902a591d0d5f2925");
}

// A repeated seal of one body must give a new nonce, and with it new ciphertext, tag and
// signature, under the same fake time.
TEST(EncryptedHttpClientEnvelope, SealingTwiceDiffersAndBothOpen) {
  test::FakeClock clock;
  const Bytes key = fixedKey();
  const json body{{"v", 2}, {"a", "user.info"}, {"p", json::object()}, {"s", nullptr}, {"t", 1}};
  const json a = EncryptedHttpClient::encryptRequestBody(body, key, clock);
  const json b = EncryptedHttpClient::encryptRequestBody(body, key, clock);
  std::vector<std::string> keys;
  for (const auto& [k, v] : a.items()) keys.push_back(k);
  // ordered_json keeps insertion order, so this comparison pins the order of the members as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"encrypted_data", "iv", "tag", "timestamp", "signature"}));
  EXPECT_EQ(a["timestamp"], seconds(clock));
  for (const char* member : {"encrypted_data", "iv", "tag", "signature"}) EXPECT_NE(a[member], b[member]) << member;
  // The request envelope opens with the answer rules: the panel's construction is the same.
  EXPECT_EQ(EncryptedHttpClient::decryptResponseEnvelope(a, key, clock), body.dump());
  EXPECT_EQ(EncryptedHttpClient::decryptResponseEnvelope(b, key, clock), body.dump());
  EXPECT_THROW(EncryptedHttpClient::encryptRequestBody(body, Bytes(31, 1), clock), ArgumentError);
}

TEST(EncryptedHttpClientEnvelope, FreshnessWindowBothWays) {
  test::FakeClock clock;
  const Bytes key = fixedKey();
  const std::int64_t now = seconds(clock);
  // Both limits belong to the window: 300 seconds early or late still opens, 301 does not.
  for (const std::int64_t offset : {-300, 300}) {
    EXPECT_EQ(EncryptedHttpClient::decryptResponseEnvelope(sealAnswer("{}", key, now + offset), key, clock), "{}")
        << offset;
  }
  for (const std::int64_t offset : {-301, 301}) {
    const auto e = openFails(sealAnswer("{}", key, now + offset), key, clock);
    EXPECT_EQ(e.message(), "响应已过期，拒绝接受") << offset;
    // A stale answer is reported as a clock problem and not as tampering, so the two flags must
    // differ here.
    EXPECT_TRUE(e.clockSkew());
    EXPECT_FALSE(e.integrityFailure());
    EXPECT_EQ(e.code(), 500);
  }
}

TEST(EncryptedHttpClientEnvelope, FractionalTimestampIsTruncatedIntoTheSigningText) {
  test::FakeClock clock;
  const Bytes key = fixedKey();
  json envelope = sealAnswer("{\"c\":0}", key, seconds(clock));
  // The signature was made over the whole second. With a timestamp of 100.75 the signing text must
  // still say 100, or the HMAC would not match.
  envelope["timestamp"] = envelope["timestamp"].get<double>() + 0.75;
  EXPECT_EQ(EncryptedHttpClient::decryptResponseEnvelope(envelope, key, clock), "{\"c\":0}");
}

TEST(EncryptedHttpClientEnvelope, UpperCaseSignatureAndTopLevelCodeZeroOpen) {
  test::FakeClock clock;
  const Bytes key = fixedKey();
  json envelope = sealAnswer("{}", key, seconds(clock));
  std::string signature = envelope["signature"];
  for (char& c : signature) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  envelope["signature"] = signature;
  // A top-level code of 0 means no error, and being outside the signing text it does not disturb
  // the signature.
  envelope["code"] = 0;
  EXPECT_EQ(EncryptedHttpClient::decryptResponseEnvelope(envelope, key, clock), "{}");
}

// Every row starts from a fresh valid envelope, so its change is the only cause of the refusal.
// The row that spoils both timestamp and iv expects the expiry message, which proves that
// freshness is judged before the iv's type. The signature rows leave 63 digits, 62 digits or a
// non-hex digit where an HMAC-SHA256 needs 64, and the changed timestamp moves by one second to
// stay inside the window.
TEST(EncryptedHttpClientEnvelope, CheckOrderTable) {
  test::FakeClock clock;
  const Bytes key = fixedKey();
  const std::int64_t now = seconds(clock);
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* message;
    bool clockSkew;
  };
  // Valid base64 of the wrong length, one byte short of the 12-byte nonce and the 16-byte tag, so
  // decoding succeeds and the length checks are what refuse it.
  const std::string shortIv = base64Encode(Bytes(11, 1));
  const std::string shortTag = base64Encode(Bytes(15, 1));
  const Case cases[] = {
      {"no encrypted_data", [](json& e) { e.erase("encrypted_data"); }, "响应缺少加密字段", false},
      {"no timestamp", [](json& e) { e.erase("timestamp"); }, "响应缺少加密字段", false},
      {"timestamp text", [](json& e) { e["timestamp"] = std::to_string(e["timestamp"].get<std::int64_t>()); },
       "响应 timestamp 字段类型无效", true},
      {"timestamp before the iv type", [](json& e) { e["timestamp"] = 0; e["iv"] = 1; }, "响应已过期，拒绝接受", true},
      {"iv number", [](json& e) { e["iv"] = 12; }, "响应加密字段类型无效", false},
      {"tag not base64", [](json& e) { e["tag"] = "***"; }, "响应加密字段编码无效", false},
      {"iv of 11", [&](json& e) { e["iv"] = shortIv; }, "IV 长度无效", false},
      {"tag of 15", [&](json& e) { e["tag"] = shortTag; }, "Tag 长度无效", false},
      {"no signature", [](json& e) { e.erase("signature"); }, "响应签名验证失败", false},
      {"empty signature", [](json& e) { e["signature"] = ""; }, "响应签名验证失败", false},
      {"odd signature", [](json& e) { e["signature"] = e["signature"].get<std::string>().substr(1); }, "响应签名验证失败", false},
      {"non-hex signature", [](json& e) { std::string s = e["signature"]; s[0] = 'g'; e["signature"] = s; }, "响应签名验证失败", false},
      {"short signature", [](json& e) { e["signature"] = e["signature"].get<std::string>().substr(2); }, "响应签名验证失败", false},
      {"signature of a changed timestamp", [](json& e) { e["timestamp"] = e["timestamp"].get<std::int64_t>() - 1; },
       "响应签名验证失败", false},
      {"tampered ciphertext, valid signature",
       [&](json& e) {
         auto bytes = *base64Decode(e["encrypted_data"].get<std::string>());
         // Flipping one bit and signing again leaves the HMAC correct, so only the AES-GCM tag can
         // catch the change.
         bytes[0] ^= 1;
         e["encrypted_data"] = base64Encode(bytes);
         resign(e, key);
       },
       "响应解密验证失败", false},
  };
  for (const auto& c : cases) {
    json envelope = sealAnswer(R"({"v":2,"c":0,"d":{},"m":""})", key, now);
    c.change(envelope);
    const auto e = openFails(envelope, key, clock);
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(e.clockSkew(), c.clockSkew) << c.name;
    // Expiry is the one refusal that does not count as an integrity failure. A timestamp of the
    // wrong type sets both flags.
    EXPECT_EQ(e.integrityFailure(), std::string(c.message) != "响应已过期，拒绝接受") << c.name;
    EXPECT_FALSE(e.isBusinessError()) << c.name;
  }
}

TEST(EncryptedHttpClientEnvelope, PlaintextMustBeStrictUtf8) {
  test::FakeClock clock;
  const Bytes key = fixedKey();
  // C0 AF is an overlong encoding of "/", which strict UTF-8 forbids. The envelope is sealed and
  // signed properly, so the refusal comes from the text check, under the same message as a failed
  // decryption.
  EXPECT_EQ(openFails(sealAnswer("{\"m\":\"\xC0\xAF\"}", key, seconds(clock)), key, clock).message(), "响应解密验证失败");
}

TEST(EncryptedHttpClientEnvelope, RelayCheckTable) {
  const json okData{{"decision", "upload"}};
  // Starts from a valid success answer and overwrites or adds the given members, so a row shows
  // only what differs.
  const auto relay = [&](json changes) {
    json answer{{"v", 2}, {"c", 0}, {"d", okData}, {"m", ""}};
    for (const auto& [k, v] : changes.items()) answer[k] = v;
    return answer.dump();
  };
  // An empty optional means the answer must pass. The pair of 4096 and 4097 characters fixes the
  // longest message allowed.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {relay(json::object()), std::nullopt},
      {relay({{"rid", "0123456789abcdef"}, {"reason", "busy"}}), std::nullopt},
      {relay({{"extra", 1}}), "relay envelope members invalid"},
      {relay({{"rid", 5}}), "relay envelope members invalid"},
      {R"({"v":2,"c":0,"d":{}})", "relay envelope members invalid"},
      {relay({{"d", {{"decision", "later"}}}}), "relay success payload invalid"},
      {relay({{"m", "not empty"}}), "relay success payload invalid"},
      {relay({{"c", 7}}), "relay error envelope invalid"},
      {relay({{"c", 7}, {"m", "failed"}}), std::nullopt},
      {relay({{"c", 7}, {"m", "failed"}, {"d", "x"}}), "relay error envelope invalid"},
      {relay({{"c", -1}, {"m", "failed"}}), "relay error envelope invalid"},
      {relay({{"c", 7}, {"m", std::string(4096, 'm')}}), std::nullopt},
      {relay({{"c", 7}, {"m", std::string(4097, 'm')}}), "relay envelope invalid"},
      {relay({{"v", 3}}), "relay envelope invalid"},
      {relay({{"c", 1.5}}), "relay envelope invalid"},
      {"[1]", "relay envelope invalid"},
      {"not json", "relay envelope is not JSON"},
  };
  for (const auto& [text, error] : cases) {
    try {
      EncryptedHttpClient::checkRelayEnvelope("client.diag.upload", text);
      // Reached only when the check accepted the text, so a row that expected an error fails here.
      EXPECT_FALSE(error) << text.substr(0, 120);
    } catch (const FormatException& e) {
      // For a row that should pass, the placeholder makes the comparison fail and shows the
      // unexpected message.
      EXPECT_EQ(e.message(), error.value_or("<passes>")) << text.substr(0, 120);
    }
  }
  try {
    // The answer itself is valid; the action name alone, having no contract, must cause the
    // refusal.
    EncryptedHttpClient::checkRelayEnvelope("client.other", relay(json::object()));
    ADD_FAILURE();
  } catch (const FormatException& e) {
    EXPECT_EQ(e.message(), "no Quib response contract for client.other");
  }
}

}  // namespace
}  // namespace kq
