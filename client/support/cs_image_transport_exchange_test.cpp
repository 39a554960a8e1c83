// The chat image requests over a scripted HTTP client, an in-memory mutation journal and the fake
// clock: the size limits before any request, what goes out (headers, proof, body), the durable
// upload's reuse and settling (4091 keeps it), the answer limits, the scope refusals and the
// 20 s deadline.
#include "client/support/cs_image_transport.h"

#include <gtest/gtest.h>

#include <deque>

#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/panel/encrypted_http_client.h"
#include "client/panel/testing/in_memory_client_mutation_journal.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/thrown_message.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct Answer {
  int status = 200;
  std::optional<std::int64_t> contentLength;
  std::vector<std::string> pieces;
  bool hold = false;  // no answer until the test releases it
};

// One scripted answer per request, in order; every request and body read recorded.
struct ScriptedHttp {
  std::vector<PlatformHttpRequest> requests;
  std::deque<Answer> answers;
  int reads = 0;
  int closes = 0;
  // A held request fails once released: its client may be gone by then, the frame is not.
  Completer<void> release;
  SharedTask<void> held = release.future();

  class Client : public PlatformHttpClient {
   public:
    explicit Client(ScriptedHttp& http) : http_(http) {}
    QCoro::Task<PlatformHttpResponse> send(PlatformHttpRequest request) override {
      http_.requests.push_back(request);
      if (http_.answers.empty()) throw StateError("no answer scripted");
      answer_ = http_.answers.front();
      http_.answers.pop_front();
      if (answer_.hold) {
        SharedTask<void> held = http_.held;
        co_await held;
        throw StateError("released unanswered");
      }
      PlatformHttpResponse response;
      response.status = answer_.status;
      response.contentLength = answer_.contentLength;
      response.headers = {{"Date", "Thu, 01 Jan 2026 00:00:00 GMT"}};
      co_return response;
    }
    QCoro::Task<std::optional<std::string>> readBody() override {
      ++http_.reads;
      if (answer_.pieces.empty()) co_return std::nullopt;
      std::string piece = answer_.pieces.front();
      answer_.pieces.erase(answer_.pieces.begin());
      co_return piece;
    }
    void close() override { ++http_.closes; }

   private:
    ScriptedHttp& http_;
    Answer answer_;
  };
};

std::string header(const PlatformHttpRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.headers)
    if (key == name) return value;
  return "(absent)";
}

struct Transport {
  test::FakeClock clock;
  test::InMemoryClientMutationJournal journal;
  ScriptedHttp http;
  std::optional<ClientBootstrapTransportMode> mode = ClientBootstrapTransportMode::v3Required;
  std::optional<std::string> origin = std::string("https://panel.example");
  std::string airport = "a1";
  std::int64_t login = 3;
  CsImageIdentity identity{std::string("dev-1"), std::string("owner-1"), std::string("tok-1"), std::string("kid-1"),
                           Bytes(32, 7)};
  std::vector<HttpHeaderLines> noted;
  std::function<void()> onAnswer = [] {};
  CsImageTransport transport{parts()};

  Transport() { clock.setNow(std::chrono::system_clock::time_point(1'767'225'600s)); }
  CsImageTransportParts parts() {
    return CsImageTransportParts{
        [this] { return mode; },
        [this] { return origin; },
        [this] { return airport; },
        [this] { return login; },
        [this]() -> QCoro::Task<CsImageIdentity> { co_return CsImageIdentity(identity); },  // a copy: QCoro moves from lvalues
        journal,
        [this] { return std::make_shared<ScriptedHttp::Client>(http); },
        []() -> QCoro::Task<HttpHeaders> { co_return HttpHeaders{{"X-KQ-Envelope-Ext", "1"}}; },
        [this](const HttpHeaderLines& headers) {
          noted.push_back(headers);
          onAnswer();
        },
        clock,
        "tessoran-chat-image-upload-auth-v3",
        "tessoran-chat-image-download-auth-v3"};
  }
  void answerUpload(const Json& body) {
    http.answers.push_back({200, std::nullopt, {EncryptedHttpClient::encryptRequestBody(body, identity.key, clock).dump()}});
  }
  std::int64_t upload(const std::string& bytes) { return test::waitFor(transport.upload("s1", bytes, login)); }
};

TEST(CsImageTransportExchange, AnImageOfFiveMebibytesGoesOutAndOneByteMoreDoesNot) {
  Transport t;
  t.answerUpload({{"c", 0}, {"d", {{"seq", 41}}}});
  EXPECT_EQ(t.upload(std::string(5242880, 'x')), 41);
  ASSERT_EQ(t.http.requests.size(), 1u);
  EXPECT_EQ(t.http.requests[0].body.size(), 5242880u);
  for (const std::string& bytes : {std::string(5242881, 'x'), std::string()}) {
    EXPECT_EQ(test::thrownMessage<StateError>([&] { t.upload(bytes); }), "客服图片大小超出限制");
  }
  EXPECT_EQ(t.http.requests.size(), 1u);
  EXPECT_TRUE(t.journal.scopes.empty());  // the success settled its record
}

TEST(CsImageTransportExchange, AnUploadCarriesItsIdentityProofAndOperation) {
  Transport t;
  t.answerUpload({{"c", 0}, {"d", {{"seq", 2.9}}}});
  EXPECT_EQ(t.upload("png"), 2);
  const PlatformHttpRequest& request = t.http.requests.at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://panel.example/api/v3/client/cs/image");
  EXPECT_FALSE(request.followRedirects);
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "x-airport-id", "x-device-id", "x-key-id",
                                             "x-cs-session-uuid", "x-cs-image-proof", "x-kq-envelope-ext",
                                             "x-kq-request-id", "x-client-operation-receipt", "idempotency-key",
                                             "x-client-operation-created-at", "content-type", "content-length"}));
  EXPECT_EQ(header(request, "authorization"), "Bearer tok-1");
  EXPECT_EQ(header(request, "content-length"), "3");
  EXPECT_EQ(header(request, "x-client-operation-created-at"), "1767225600");
  const std::string proof = CsImageTransport::proof(
      "tessoran-chat-image-upload-auth-v3",
      {"a1", "dev-1", "kid-1", "tok-1", header(request, "idempotency-key"), "1767225600", "s1", sha256Hex("png")},
      t.identity.key);
  EXPECT_EQ(header(request, "x-cs-image-proof"), proof);
  ASSERT_EQ(t.noted.size(), 1u);
  EXPECT_EQ(t.noted[0], (HttpHeaderLines{{"date", "Thu, 01 Jan 2026 00:00:00 GMT"}}));
  EXPECT_EQ(t.http.closes, 1);
}

TEST(CsImageTransportExchange, ARepeatWhileThePanelStillRunsTheFirstReusesItsOperation) {
  Transport t;
  const auto refused = [&](const Json& reply) {
    t.answerUpload(reply);
    try {
      t.upload("png");
    } catch (const EncryptedHttpException& e) {
      EXPECT_TRUE(e.isBusinessError());
      return e.code();
    }
    return 0;
  };
  EXPECT_EQ(refused({{"c", 4091}, {"m", "busy"}}), 4091);
  const PlatformHttpRequest first = t.http.requests.back();
  // A matching receipt does not settle a 4091: the record stays pending.
  EXPECT_EQ(refused({{"c", 4091},
                     {"operation_receipt",
                      {{"state", "completed"}, {"id", header(first, "idempotency-key")}, {"created_at", 1767225600}}}}),
            4091);
  t.clock.advance(5s);
  t.answerUpload({{"c", 0}, {"d", {{"seq", 9}}}});
  EXPECT_EQ(t.upload("png"), 9);
  for (const PlatformHttpRequest& request : t.http.requests) {
    EXPECT_EQ(header(request, "idempotency-key"), header(first, "idempotency-key"));
    EXPECT_EQ(header(request, "x-client-operation-created-at"), "1767225600");
  }
  EXPECT_TRUE(t.journal.scopes.empty());
}

TEST(CsImageTransportExchange, AnotherRefusalWithAMatchingReceiptSettlesTheRecord) {
  Transport t;
  t.answerUpload({{"c", 4091}});
  EXPECT_THROW(t.upload("png"), EncryptedHttpException);
  const std::string key = header(t.http.requests.back(), "idempotency-key");
  t.answerUpload({{"c", 4001},
                  {"m", "图片不合规"},
                  {"operation_receipt", {{"state", "completed"}, {"id", key}, {"created_at", 1767225600}}}});
  EXPECT_EQ(test::thrownMessage<EncryptedHttpException>([&] { t.upload("png"); }), "图片不合规");
  EXPECT_TRUE(t.journal.scopes.empty());
  t.answerUpload({{"c", 0}});
  EXPECT_EQ(t.upload("png"), 0);
  EXPECT_NE(header(t.http.requests.back(), "idempotency-key"), key);  // a new operation
}

TEST(CsImageTransportExchange, AnswersBeyondTheirLimitsAreRefused) {
  Transport t;
  t.http.answers.push_back({200, 65537, {"x"}});
  EXPECT_EQ(test::thrownMessage<EncryptedHttpException>([&] { t.upload("png"); }), "客服图片响应超出限制");
  EXPECT_EQ(t.http.reads, 0);  // refused on the declared length alone
  t.http.answers.push_back({200, std::nullopt, {std::string(65536, 'x'), "x"}});
  EXPECT_EQ(test::thrownMessage<EncryptedHttpException>([&] { t.upload("png"); }), "客服图片响应超出限制");
  t.http.answers.push_back({503, std::nullopt, {}});
  try {
    t.upload("png");
    ADD_FAILURE() << "no failure";
  } catch (const EncryptedHttpException& e) {
    EXPECT_EQ(e.message(), "客服图片请求失败");
    EXPECT_EQ(e.code(), 503);
    EXPECT_EQ(e.httpStatus(), 503);
  }
  t.http.answers.push_back({200, 5242881, {}});
  EXPECT_EQ(test::thrownMessage<EncryptedHttpException>([&] { test::waitFor(t.transport.download("s1", 4, t.login)); }),
            "客服图片响应超出限制");
}

TEST(CsImageTransportExchange, ADownloadIsAGetBySeqAnsweredWithRawBytes) {
  Transport t;
  EXPECT_FALSE(test::waitFor(t.transport.download("s1", 0, t.login)));
  EXPECT_TRUE(t.http.requests.empty());
  t.http.answers.push_back({200, std::nullopt, {"ima", "ge"}});
  EXPECT_EQ(test::waitFor(t.transport.download("s1", 12, t.login)), "image");
  const PlatformHttpRequest& request = t.http.requests.at(0);
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(header(request, "x-cs-seq"), "12");
  EXPECT_EQ(header(request, "idempotency-key"), "(absent)");
  EXPECT_EQ(header(request, "x-cs-image-proof"),
            CsImageTransport::proof("tessoran-chat-image-download-auth-v3", {"a1", "dev-1", "kid-1", "tok-1", "s1", "12"},
                                    t.identity.key));
  t.http.answers.push_back({204, std::nullopt, {}});
  EXPECT_FALSE(test::waitFor(t.transport.download("s1", 13, t.login)));
}

TEST(CsImageTransportExchange, ScopeRefusals) {
  struct Row {
    const char* name;
    std::function<void(Transport&)> change;
    const char* message;
  };
  const Row rows[] = {
      {"plain http", [](Transport& t) { t.origin = "http://panel.example"; }, "V3 客服图片来源不受信任"},
      {"a path", [](Transport& t) { t.origin = "https://panel.example/api"; }, "V3 客服图片来源不受信任"},
      {"user info", [](Transport& t) { t.origin = "https://u@panel.example"; }, "V3 客服图片来源不受信任"},
      {"a query", [](Transport& t) { t.origin = "https://panel.example/?a=1"; }, "V3 客服图片来源不受信任"},
      {"no origin", [](Transport& t) { t.origin.reset(); }, "V3 客服图片作用域不可用"},
      {"no token", [](Transport& t) { t.identity.sessionToken = ""; }, "V3 客服图片作用域不可用"},
      {"no device", [](Transport& t) { t.identity.deviceId.reset(); }, "V3 客服图片作用域不可用"},
      {"another login", [](Transport& t) { t.login = 4; }, "V3 客服图片作用域不可用"},
  };
  for (const Row& row : rows) {
    Transport t;
    row.change(t);
    EXPECT_EQ(test::thrownMessage<StateError>([&] { test::waitFor(t.transport.upload("s1", "png", 3)); }), row.message)
        << row.name;
    EXPECT_EQ(test::thrownMessage<StateError>([&] { test::waitFor(t.transport.download("s1", 1, 3)); }), row.message)
        << row.name;
    EXPECT_TRUE(t.http.requests.empty()) << row.name;
  }
  Transport legacy;
  legacy.mode = ClientBootstrapTransportMode::legacy;
  try {
    legacy.upload("png");
    ADD_FAILURE() << "no failure";
  } catch (const ProviderV3ContractIncompatibility& e) {
    EXPECT_EQ(e.reason(), "client_v3_required");
  }
}

TEST(CsImageTransportExchange, AnAirportChangeDuringTheRequestSupersedesIt) {
  Transport t;
  t.http.answers.push_back({200, std::nullopt, {"image"}});
  t.http.answers.push_back({200, std::nullopt, {"image"}});
  t.onAnswer = [&] { t.airport = "a2"; };  // while the answer was on its way
  EXPECT_THROW(test::waitFor(t.transport.download("s1", 1, t.login)), UserDataSupersededException);
  t.airport = "a1";
  t.onAnswer = [&] { ++t.login; };
  EXPECT_THROW(test::waitFor(t.transport.download("s1", 1, t.login)), UserDataSupersededException);
}

TEST(CsImageTransportExchange, TheSessionTokenTravelsInTheAuthorizationHeaderAloneAndIsNeverLogged) {
  test::LogCapture log;
  Transport t;
  t.identity.sessionToken = "tok-canary-5e1f";
  t.answerUpload({{"c", 0}, {"d", {{"seq", 1}}}});
  t.upload("png");
  t.http.answers.push_back({503, std::nullopt, {}});
  EXPECT_THROW(t.upload("png"), EncryptedHttpException);
  t.http.answers.push_back({200, std::nullopt, {"image"}});
  test::waitFor(t.transport.download("s1", 1, t.login));
  ASSERT_EQ(t.http.requests.size(), 3u);
  for (const PlatformHttpRequest& request : t.http.requests) {
    EXPECT_EQ(request.url.find("tok-canary"), std::string::npos);
    EXPECT_EQ(request.body.find("tok-canary"), std::string::npos);
    EXPECT_TRUE(request.url.starts_with("https://panel.example/"));
    for (const auto& [name, value] : request.headers)
      EXPECT_EQ(value.find("tok-canary") != std::string::npos, name == "authorization") << name;
  }
  EXPECT_EQ(log.count("tok-canary"), 0u);
}

TEST(CsImageTransportExchange, NoAnswerWithinTwentySecondsTimesOut) {
  Transport t;
  t.http.answers.push_back({200, std::nullopt, {}, true});
  auto download = t.transport.download("s1", 1, t.login);
  t.clock.advance(19s);
  test::drainEvents();
  t.clock.advance(1s);
  EXPECT_THROW(test::waitFor(std::move(download)), TimeoutException);
  t.http.release.complete();
  test::drainEvents();
}

}  // namespace
}  // namespace kq
