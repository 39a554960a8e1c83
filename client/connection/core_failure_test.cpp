/*
 * Pins the texts and records that a failed connect leaves behind, mostly through tables of input
 * and exact expected output. The fixture tests feed runtime status and core error JSON through the
 * classifier into a failure store of their own, then read that store back. The remaining tests
 * call the text functions directly and need neither clock nor store. Since whole strings are
 * compared, a change of wording, separator or precedence in the messages shows up here.
 */
#include "client/connection/core_failure.h"

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "tools/test_support/fake_clock.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// Gives each test a fresh failure store on a fake clock. Passing the store explicitly keeps the
// process-wide instance, which is the classifier's default argument, out of the tests, so no
// record leaks from one test into another.
class CoreFailureTest : public ::testing::Test {
 protected:
  // Declared before the store, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  test::FakeClock clock;
  LastConnectFailure failures{clock};

  std::string classify(const json& core, const std::optional<json>& status, const char* fallback = "Mird core start failed (code: 7)") {
    return classifyCoreFailure(core, fallback, status, failures);
  }
};

TEST_F(CoreFailureTest, ClassifiesByTheCoresFailureClass) {
  const char* fallback = "Mird core start failed (code: 7)";
  struct Case {
    const char* name;
    json status;
    json core;
    std::string message;
  };
  // Each failure class treats a detail in its own way. Warmup and route append it after
  // "Details:", while capability and fatal config let it replace the whole text. The status
  // message is preferred over the core error, and a core error of blanks or the word "null" counts
  // as no detail. Without a known class the parts follow the fallback, joined by " | ": "boom"
  // from both sources appears once, the number 12 is written as "12", and a snapshot that is no
  // map is ignored.
  const Case cases[] = {
      {"warmup bare", {{"last_error_class", "retryable_warmup"}}, nullptr, "Core warmup timed out. Retry this node once."},
      {"warmup with core error", {{"last_error_class", "retryable_warmup"}}, "dial tcp timeout",
       "Core warmup timed out. Retry this node once. Details: dial tcp timeout"},
      {"warmup prefers the status message",
       {{"last_error_class", "retryable_warmup"}, {"last_error_message", "handshake slow"}}, "dial tcp timeout",
       "Core warmup timed out. Retry this node once. Details: handshake slow"},
      {"capability bare", {{"last_error_class", "capability_missing"}}, "  ",
       "This node requires a capability that is not available in this app version."},
      {"capability detail", {{"last_error_class", "capability_missing"}}, "needs xhttp", "needs xhttp"},
      {"route bare", {{"last_error_class", "route_fallback_recommended"}}, "null",
       "This route failed. Try another node or route mode."},
      {"route detail", {{"last_error_class", "route_fallback_recommended"}, {"last_error_message", "reset"}}, nullptr,
       "This route failed. Try another node or route mode. Details: reset"},
      {"policy bare", {{"last_error_class", "auth_or_policy"}}, nullptr,
       "Connection blocked by account, device, or policy state."},
      {"fatal bare", {{"last_error_class", "fatal_config"}}, nullptr, fallback},
      {"fatal detail", {{"last_error_class", "fatal_config"}}, "bad outbound", "bad outbound"},
      {"class is case-sensitive", {{"last_error_class", "Fatal_Config"}}, nullptr, fallback},
      {"unclassified, nothing known", json::object(), nullptr, fallback},
      {"unclassified, same message and core error, stage without detail",
       {{"last_error_message", "boom"}, {"last_startup_snapshot", {{"stage", "listen"}}}}, "boom",
       std::string(fallback) + ". boom | stage=listen"},
      {"unclassified, all parts",
       {{"last_error_message", "boom"}, {"last_startup_snapshot", {{"stage", "listen"}, {"detail", "port busy"}}}},
       "bind failed", std::string(fallback) + ". boom | bind failed | stage=listen (port busy)"},
      {"snapshot not a map", {{"last_startup_snapshot", "listen"}}, 12, std::string(fallback) + ". 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.core, c.status), c.message) << c.name;
  // A missing status differs from an empty one in the table, yet with no core error it gives the
  // same bare fallback.
  EXPECT_EQ(classify(nullptr, std::nullopt), fallback);
}

TEST_F(CoreFailureTest, CoreTextsAreRedactedBeforeTheyReachTheMessage) {
  // Both sources hold something to redact. With a class set, the status message wins and the
  // core's address text does not appear at all; the second call has no class, so the core error
  // follows the fallback with host and port masked.
  const auto message = classify("connect 10.1.2.3:443 refused",
                                json{{"last_error_class", "auth_or_policy"}, {"last_error_message", "mail ada@mail.example.org"}});
  EXPECT_EQ(message, "mail <email-redacted>");
  EXPECT_EQ(classify("connect 10.1.2.3:443 refused", json::object()),
            "Mird core start failed (code: 7). connect <ip-redacted>:<port> refused");
}

TEST_F(CoreFailureTest, RecordsTheStartupSnapshotWithIdentifiersOnly) {
  struct Case {
    json errorClass;
    json stage;
    std::optional<std::string> keptClass;
    std::optional<std::string> keptStage;
  };
  // The rows sit on the edges of the identifier pattern: one lower-case letter plus up to 63 more
  // characters, so 64 letters are kept and 65 are dropped whole instead of being cut. Class and
  // stage are judged separately, as the third row shows by keeping one and losing the other.
  // Blanks around " config_load " are trimmed, but the one inside "a b" rejects it.
  const Case cases[] = {
      {"fatal_config", " config_load ", "fatal_config", "config_load"},
      {"Fatal", "listen-1", std::nullopt, std::nullopt},
      {std::string(64, 'a'), std::string(65, 'a'), std::string(64, 'a'), std::nullopt},
      {"1abc", "a b", std::nullopt, std::nullopt},
      {nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Moves time on for every row, so a snapshot left over from the previous row would fail the
    // check of its time below.
    clock.advance(std::chrono::seconds(1));
    classify(nullptr, json{{"last_error_class", c.errorClass}, {"last_startup_snapshot", {{"stage", c.stage}}}});
    const auto snapshot = failures.current().startupSnapshot;
    // A snapshot is expected even where both values are rejected or null; only its fields are
    // empty then.
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->errorClass, c.keptClass) << c.errorClass;
    EXPECT_EQ(snapshot->stage, c.keptStage) << c.stage;
    EXPECT_EQ(snapshot->at, clock.now());
  }
}

TEST_F(CoreFailureTest, LastConnectFailureKeepsTheClassifiedFailure) {
  failures.record("Local proxy listener bind refused", std::nullopt, "core_start");
  auto record = failures.current();
  EXPECT_EQ(record.code, "KQ-C204");
  EXPECT_EQ(record.slug, "listener_failed");
  EXPECT_EQ(record.message, "Local proxy listener bind refused");
  EXPECT_EQ(record.stage, "core_start");
  EXPECT_EQ(record.at, clock.now());
  EXPECT_EQ(record.state, "failed");

  // The detail alone still classifies and becomes the message; empty texts count as none.
  failures.record("", "Local proxy listener bind refused", "");
  record = failures.current();
  EXPECT_EQ(record.code, "KQ-C204");
  EXPECT_EQ(record.message, "Local proxy listener bind refused");
  EXPECT_EQ(record.stage, std::nullopt);

  // With nothing to classify, the failure is still recorded, under the general code KQ-C000, and
  // the message is none instead of an empty string.
  failures.record("", "", std::nullopt);
  record = failures.current();
  EXPECT_EQ(record.code, "KQ-C000");
  EXPECT_EQ(record.message, std::nullopt);

  // Stored before the successful connect to show that it outlives the clearing of the failure
  // fields, code and time among them.
  failures.recordStartupSnapshot("fatal_config", "listen");
  failures.markConnected();
  record = failures.current();
  EXPECT_EQ(record.state, "connected");
  EXPECT_EQ(record.code, std::nullopt);
  EXPECT_EQ(record.at, std::nullopt);
  ASSERT_TRUE(record.startupSnapshot);
  EXPECT_EQ(record.startupSnapshot->errorClass, "fatal_config");
}

TEST(BriselErrorBucketTest, FirstMatchingRowWins) {
  struct Case {
    std::optional<std::string> error;
    std::optional<std::string> bucket;
  };
  // The order of the buckets decides, not the position in the text: the row naming both tls.sni
  // and tls.publicKey gives the public key bucket although tls.sni comes first. Other text may
  // precede the marker, as in the first row, but its case matters, so "Brisel" matches nothing.
  const Case cases[] = {
      {"x brisel outbound: tls.publicKey must be 32 bytes", "brisel_publickey_invalid"},
      {"brisel outbound: tls.shortId required when publicKey set", "brisel_reality_missing_shortid"},
      {"brisel outbound: tls.sni required", "brisel_missing_sni"},
      {"brisel outbound: master_key_hex bad", "brisel_masterkey_invalid"},
      {"brisel outbound: user_id_hex bad", "brisel_userid_invalid"},
      {"brisel outbound: tls.h2InitialWindowSize=0 out of bounds", "brisel_h2_window_oob"},
      {"brisel outbound: unknown transport_pref entry \"q\"", "brisel_unknown_transport"},
      {"brisel outbound: no transports available", "brisel_no_transports"},
      {"brisel outbound: tls.sni required; brisel outbound: tls.publicKey", "brisel_publickey_invalid"},
      {"Brisel outbound: tls.sni required", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(briselErrorBucket(c.error), c.bucket) << c.error.value_or("<none>");
}

// White-space runs collapse before the ends are trimmed away. A state error and a process error
// give their bare message, without the type or the program name, while a format error keeps its
// type as a prefix. The limit applies to the text without the dots: 220 characters pass untouched,
// 221 become 220 plus "...".
TEST(ErrorSummaryTest, OneBoundedLine) {
  EXPECT_EQ(errorSummary(std::make_exception_ptr(StateError("proxy\n  not\tapplied "))), "proxy not applied");
  EXPECT_EQ(errorSummary(std::make_exception_ptr(ProcessException("gsettings", "exit 1:\n no schema"))), "exit 1: no schema");
  EXPECT_EQ(errorSummary(std::make_exception_ptr(FormatException("bad"))), "FormatException: bad");
  EXPECT_EQ(errorSummary(std::make_exception_ptr(StateError(std::string(220, 'x')))), std::string(220, 'x'));
  EXPECT_EQ(errorSummary(std::make_exception_ptr(StateError(std::string(221, 'x')))), std::string(220, 'x') + "...");
}

TEST(ServicePausedMessageTest, FollowsTheKillSwitchPayload) {
  struct Case {
    BundleKillSwitch killSwitch;
    bool chinese;
    std::optional<std::string> message;
  };
  // A switch that is not engaged gives no message, whatever else the payload holds. An empty user
  // message or reason code counts as absent. The reason code shows up only in the English default
  // text, and the request to update the core is added last, after a custom text as well as after
  // the default one.
  const Case cases[] = {
      {{false, "ignored", "abuse", true}, true, std::nullopt},
      {{true, "Paused for maintenance.", "ops", false}, false, "Paused for maintenance."},
      {{true, "Paused.", std::nullopt, true}, false, "Paused. Update the client core to release this policy."},
      {{true, "暂停", std::nullopt, true}, true, "暂停 请更新客户端内核后重试解除。"},
      {{true, "", "abuse", false}, false, "Service paused by administrator. Please wait or contact support (abuse)."},
      {{true, std::nullopt, "", false}, false, "Service paused by administrator. Please wait or contact support."},
      {{true, std::nullopt, "abuse", true}, false,
       "Service paused by administrator. Please wait or contact support (abuse). Update the client core to release this policy."},
      {{true, "", "abuse", false}, true, "服务已被管理员暂停,请等待解除或联系客服"},
      {{true, std::nullopt, std::nullopt, true}, true, "服务已被管理员暂停,请等待解除或联系客服 请更新客户端内核后重试解除。"},
  };
  for (const auto& c : cases) EXPECT_EQ(servicePausedMessage(c.killSwitch, c.chinese), c.message);
  // Covers the defaults: no texts, no core update needed, and Chinese when the language argument
  // is left out.
  BundleKillSwitch engaged;
  engaged.engaged = true;
  EXPECT_EQ(servicePausedMessage(engaged), "服务已被管理员暂停,请等待解除或联系客服");
}

}  // namespace
}  // namespace kq
