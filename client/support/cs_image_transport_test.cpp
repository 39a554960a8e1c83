// The chat image proof over a fixed vector and its message layout, and the opening of an upload's
// answer: shape, freshness at 300 and 301 seconds, signature before decryption.
#include "client/support/cs_image_transport.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/text/byte_text.h"
#include "client/panel/encrypted_http_client.h"
#include "client/secure_storage/crypto_service.h"
#include "client/support/cs_image_labels.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

Bytes testKey() {
  Bytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

TEST(CsImageTransport, TheProofMatchesAFixedVector) {
  std::string sha;
  for (int i = 0; i < 32; ++i) sha += "ab";
  const std::vector<std::string> fields = {"a1", "dev-1", "kid-1", "tok-1", "op-1", "1767225600", "s1", sha};
  EXPECT_EQ(CsImageTransport::proof("tessoran-chat-image-upload-auth-v3", fields, testKey()),
            "84d5822ef3d3cea2b397e2d46202243e79f885779a59a69f2d9b7b894e178c62");
}

TEST(CsImageTransport, TheProofMessageEndsItsLabelWithOneZeroAndPrefixesEachField) {
  const std::string message = CsImageTransport::proofMessage("L", {"", "é1"});
  EXPECT_EQ(message, std::string("L\0\0\0\0\0\0\0\0\x03\xc3\xa9" "1", 13));
}

TEST(CsImageTransport, TheBuildLabelsHaveTheirAgreedLengths) {
  EXPECT_EQ(build::kCsImageUploadLabel.size(), 34u);
  EXPECT_EQ(build::kCsImageDownloadLabel.size(), 36u);
  EXPECT_NE(build::kCsImageUploadLabel, build::kCsImageDownloadLabel);
}

struct Reply {
  test::FakeClock clock;
  Bytes key = testKey();
  Reply() { clock.setNow(std::chrono::system_clock::time_point(1'767'225'600s)); }
  Json seal(const Json& body, std::chrono::seconds offset) {
    test::FakeClock sealing;
    sealing.setNow(clock.now() + offset);
    return EncryptedHttpClient::encryptRequestBody(body, key, sealing);
  }
};

std::string refusal(const std::function<void()>& run) {
  try {
    run();
  } catch (const EncryptedHttpException& e) {
    EXPECT_EQ(e.code(), 500);
    EXPECT_FALSE(e.isBusinessError());
    return e.message();
  }
  return "(opened)";
}

TEST(CsImageTransport, AnAnswerOpensWithinThreeHundredSecondsEitherWay) {
  Reply reply;
  const Json body = {{"c", 0}, {"d", {{"seq", 12}}}};
  for (auto offset : {0s, 300s, -300s}) {
    EXPECT_EQ(CsImageTransport::openReply(reply.seal(body, offset).dump(), reply.key, reply.clock), body)
        << offset.count();
  }
  for (auto offset : {301s, -301s}) {
    EXPECT_EQ(refusal([&] { CsImageTransport::openReply(reply.seal(body, offset).dump(), reply.key, reply.clock); }),
              "客服图片响应已过期")
        << offset.count();
  }
}

TEST(CsImageTransport, AMalformedBadlySignedOrUndecryptableAnswerIsRefused) {
  Reply reply;
  const Json good = reply.seal({{"c", 0}}, 0s);
  const auto with = [&](const char* key, Json value) {
    Json changed = good;
    changed[key] = std::move(value);
    return changed.dump();
  };
  Json noSignature = good;
  noSignature.erase("signature");
  Bytes otherKey = reply.key;
  otherKey[0] ^= 1;
  const Json foreign = EncryptedHttpClient::encryptRequestBody({{"c", 0}}, otherKey, reply.clock);
  Json resigned = foreign;  // sealed under another key, signed under ours: only decryption catches it
  resigned["signature"] = hexEncode(CryptoService::hmacSha256(
      EncryptedHttpClient::signingKeyOf(reply.key),
      EncryptedHttpClient::signingText(foreign["encrypted_data"].get<std::string>(), foreign["iv"].get<std::string>(),
                                       foreign["tag"].get<std::string>(), foreign["timestamp"].get<std::int64_t>())));
  Json listBody = reply.seal(Json::array({1}), 0s);

  const std::pair<std::string, const char*> rows[] = {
      {"not json", "客服图片响应格式无效"},
      {"[1,2]", "客服图片响应格式无效"},
      {"\"text\"", "客服图片响应格式无效"},
      {"{\"timestamp\":\"\xff\"}", "客服图片响应格式无效"},
      {with("timestamp", "1767225600"), "客服图片加密响应字段无效"},
      {with("iv", 5), "客服图片加密响应字段无效"},
      {with("tag", nullptr), "客服图片加密响应字段无效"},
      {with("encrypted_data", Json::array()), "客服图片加密响应字段无效"},
      {with("signature", "00"), "响应签名验证失败"},
      {noSignature.dump(), "响应签名验证失败"},
      {foreign.dump(), "响应签名验证失败"},
      {resigned.dump(), "客服图片响应解密失败"},
      {listBody.dump(), "客服图片响应解密失败"},
  };
  for (const auto& [bytes, message] : rows) {
    EXPECT_EQ(refusal([&] { CsImageTransport::openReply(bytes, reply.key, reply.clock); }), message) << bytes;
  }
}

}  // namespace
}  // namespace kq
