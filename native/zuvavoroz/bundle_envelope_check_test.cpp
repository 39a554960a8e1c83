/*
 * Tests the envelope check with envelopes signed by a test signer. persona() builds the accepted
 * envelope most cases start from; the last test spoils one thing at a time and expects the reason
 * to name it. Where a field's own check is tested, the change is made before signing, so that the
 * signature cannot be the cause; where the signature is tested, the change comes after signing.
 * The time is the constant kEnvelopeNow, so expiry does not depend on the day of the run.
 */
#include "native/zuvavoroz/bundle_envelope_check.h"

#include <gtest/gtest.h>

#include "native/zuvavoroz/testing/bundle_signer.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

constexpr int64_t kEnvelopeNow = 1'800'000'000;

json persona(const std::string& id, int64_t sequence) {
  return {{"bundle_id", id}, {"payload_kind", "flow_persona"}, {"sequence", sequence},
          {"payload", {{"persona_id", "p-" + id}, {"persona_kind", "browser"}}}};
}

TEST(BundleEnvelopeCheck, CanonicalFormSortsByUtf16UnitsAndMatchesThePublishersText) {
  // The publisher's own writer gave this text for the same value: a character beyond the BMP sorts
  // before U+E000 by UTF-16 units, after it by UTF-8 bytes.
  json value = json::parse(R"({"b":1,"a":[true,null,"x\n\u0001é"],"\ue000":1,"\ud83d\ude00":2,"A":{"z":1.5,"y":-3}})");
  // Only the control characters are escaped; é and the emoji come out as plain UTF-8. A (0x41)
  // sorts before a (0x61), and the members of the nested object are sorted too.
  EXPECT_EQ(canonicalJson(value),
            "{\"A\":{\"y\":-3,\"z\":1.5},\"a\":[true,null,\"x\\n\\u0001\xC3\xA9\"],\"b\":1,\"\xF0\x9F\x98\x80\":2,"
            "\"\xEE\x80\x80\":1}");
}

TEST(BundleEnvelopeCheck, Base64IsReadOnlyInItsStandardPaddedForm) {
  EXPECT_EQ(decodeBase64("AAEC"), (std::vector<unsigned char>{0, 1, 2}));
  EXPECT_EQ(decodeBase64("AAE="), (std::vector<unsigned char>{0, 1}));
  EXPECT_EQ(decodeBase64("AA=="), (std::vector<unsigned char>{0}));
  // In turn: empty, a length that is not a multiple of 4, three padding signs, the URL alphabet,
  // padding in the middle, and a space that also makes the length 5.
  for (const char* bad : {"", "AAE", "A===", "AA-_", "AA=A", "AA AA"}) EXPECT_FALSE(decodeBase64(bad)) << bad;
}

TEST(BundleEnvelopeCheck, TrustDocumentNeedsExactlyThirtyTwoKeyBytes) {
  testing::BundleSigner signer;
  auto key = parseTrustDocument(json{{"public_key", signer.publicKeyBase64()}}.dump());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, signer.publicKey());
  // AAEC is good base64 but decodes to 3 bytes, so it fails on length alone.
  for (const char* bad : {"{}", "[]", "{\"public_key\":\"AAEC\"}", "{\"public_key\":7}", "not json"}) {
    EXPECT_FALSE(parseTrustDocument(bad)) << bad;
  }
}

TEST(BundleEnvelopeCheck, OnlyAWellFormedEnvelopeSignedByTheTrustedKeyPasses) {
  testing::BundleSigner signer;
  testing::BundleSigner stranger;
  const TrustKey key = signer.publicKey();
  EXPECT_EQ(checkEnvelope(signer.sign(persona("a", 5)), key, kEnvelopeNow), "");

  json tampered = signer.sign(persona("a", 5));
  // No shape check looks at persona_kind, so only the signature can notice this change.
  tampered["payload"]["persona_kind"] = "other";
  json resequenced = signer.sign(persona("a", 5));
  resequenced["sequence"] = 6;
  json reordered = signer.sign(persona("a", 5));  // member order is not part of what is signed
  json shuffled = json::object();
  for (const char* k : {"signature", "payload", "sequence", "payload_kind", "bundle_id"}) shuffled[k] = reordered[k];
  EXPECT_EQ(checkEnvelope(shuffled, key, kEnvelopeNow), "");

  json killSwitch = {{"bundle_id", "ks"}, {"payload_kind", "kill_switch"}, {"sequence", 3}, {"expires_at", kEnvelopeNow - 10},
                     {"payload", {{"switch_id", "ks"}, {"scope", "node"}, {"scope_value", "1.2.3.4:443"}, {"engaged", true}}}};
  EXPECT_EQ(checkEnvelope(signer.sign(killSwitch), key, kEnvelopeNow), "") << "a kill switch outlives its validity";

  // Signs after the change, so the signature is good and the refusal has to come from the field's
  // own check.
  auto with = [&](const char* field, json value) {
    json envelope = persona("a", 5);
    envelope[field] = std::move(value);
    return signer.sign(envelope);
  };
  // The envelope comes by value, so killSwitch itself stays unchanged and each case starts from
  // the good one.
  auto withPayload = [&](json envelope, const char* field, json value) {
    envelope["payload"][field] = std::move(value);
    return signer.sign(envelope);
  };
  json unsignedEnvelope = persona("a", 5);
  json shortSignature = signer.sign(persona("a", 5));
  shortSignature["signature"] = "AAEC";
  json noPersonaId = persona("a", 5);
  noPersonaId["payload"].erase("persona_id");
  struct Case {
    const char* name;
    json envelope;
    const char* says;
  };
  const Case cases[] = {
      {"tampered payload", tampered, "does not verify"},
      {"changed sequence", resequenced, "does not verify"},
      {"foreign signer", stranger.sign(persona("a", 5)), "does not verify"},
      {"unsigned", unsignedEnvelope, "unsigned"},
      {"short signature", shortSignature, "64 bytes"},
      {"unknown kind", with("payload_kind", "wallpaper"), "payload_kind"},
      {"negative sequence", with("sequence", -1), "sequence"},
      {"fractional sequence", with("sequence", 2.5), "sequence"},
      {"version beyond the range", with("payload_version", 2), "payload_version 2"},
      {"journal-only", with("journal_only", true), "journal-only"},
      {"expired", with("expires_at", kEnvelopeNow), "expired"},
      {"payload not an object", with("payload", json::array()), "payload"},
      {"empty bundle id", with("bundle_id", ""), "bundle_id"},
      {"no item id", signer.sign(noPersonaId), "persona_id"},
      {"kill switch of a scope without value",
       withPayload(killSwitch, "scope_value", ""), "without a scope_value"},
      {"kill switch of an unknown scope", withPayload(killSwitch, "scope", "planet"), "scope"},
      {"kill switch engaged as text", withPayload(killSwitch, "engaged", "true"), "engaged"},
  };
  for (const Case& c : cases) {
    std::string why = checkEnvelope(c.envelope, key, kEnvelopeNow);
    // Looks for a part of the reason only. An accepted envelope gives an empty text, in which no
    // part is found, so it fails here too.
    EXPECT_NE(why.find(c.says), std::string::npos) << c.name << ": " << why;
  }
  EXPECT_NE(checkEnvelope(json::array(), key, kEnvelopeNow), "");
}

}  // namespace
}  // namespace zuv
