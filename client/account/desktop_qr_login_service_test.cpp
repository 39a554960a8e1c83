// The desktop's QR sign-in over the real request path: the test panel (its QR sessions, the control
// API's confirmation and scripted answers), the encrypted HTTP client, the airport service after a
// real bootstrap, the stand-in core of this build and the journal in a real secure store.
#include "client/account/desktop_qr_login_service.h"

#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/panel/testing/panel_client.h"
#include "client/secure_storage/identity_storage.h"
#include "client/secure_storage/secure_storage.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Passed to the client and also the starting value of the fixture's `deviceId`, so the journal key
// and the device the service asks for agree until a test changes the latter.
const char* const kDevice = "device-desktop-qr-01";
const std::string kSid = "sid_0123456789abcdefghijklmnopqrstuv";
// The underscore at index 3 matters: one row below writes it as "%5F", so the secret no longer
// appears literally in the link and is found only after percent-decoding.
const std::string kSecret = "sec_0123456789ABCDEFGHIJKLMNOPQRSTUV";
const std::string kAirport = "AIRPORT_00000000000A";

// Calls the check directly, without a panel. Nearly all refused rows are the accepted link with
// one thing changed, so a row that starts to pass points at the rule that was lost.
TEST(DesktopQrContentTest, OnlyABoundConfirmLinkWithoutTheSecretPasses) {
  const std::string base = "kindelvar://confirm-desktop?sid=" + kSid + "&airport=" + kAirport;
  struct Case {
    const char* name;
    std::string text;
    bool passes;
  };
  // "another sid" puts an "x" before the right sid: the expected text is still contained in the
  // link, so a substring search would accept it and only a whole-value comparison refuses it. The
  // two fragment rows differ because "#" with nothing after it must be refused as well.
  const Case cases[] = {
      {"the panel's form", base + "&name=Linux%20PC&platform=linux", true},
      {"sid and airport only", base, true},
      {"upper-case scheme and host", "KINDELVAR://CONFIRM-DESKTOP?sid=" + kSid + "&airport=" + kAirport, true},
      {"https", "https://confirm-desktop?sid=" + kSid + "&airport=" + kAirport, false},
      {"javascript", "javascript://confirm-desktop?sid=" + kSid + "&airport=" + kAirport, false},
      {"scheme with a bad first character", "1kv://confirm-desktop?sid=" + kSid + "&airport=" + kAirport, false},
      {"another host", "kindelvar://login?sid=" + kSid + "&airport=" + kAirport, false},
      {"a path", "kindelvar://confirm-desktop/x?sid=" + kSid + "&airport=" + kAirport, false},
      {"a port", "kindelvar://confirm-desktop:80?sid=" + kSid + "&airport=" + kAirport, false},
      {"user information", "kindelvar://u@confirm-desktop?sid=" + kSid + "&airport=" + kAirport, false},
      {"a fragment", base + "#x", false},
      {"an empty fragment", base + "#", false},
      {"sid twice", base + "&sid=" + kSid, false},
      {"airport twice", base + "&airport=" + kAirport, false},
      {"another sid", "kindelvar://confirm-desktop?sid=x" + kSid + "&airport=" + kAirport, false},
      {"another airport", "kindelvar://confirm-desktop?sid=" + kSid + "&airport=AIRPORT_B", false},
      {"no airport", "kindelvar://confirm-desktop?sid=" + kSid, false},
      {"no query", "kindelvar://confirm-desktop", false},
      {"channel_secret in mixed case", base + "&Channel_SECRET=1", false},
      {"the secret in a value", base + "&name=" + kSecret, false},
      {"the secret percent-encoded", base + "&name=" + kSecret.substr(0, 3) + "%5F" + kSecret.substr(4), false},
      {"a blank", base + "&name=a b", false},
      {"a broken escape", base + "&name=%zz", false},
      {"no authority", "kindelvar:confirm-desktop?sid=" + kSid + "&airport=" + kAirport, false},
      {"empty", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isBoundQrContent(c.text, kSid, kAirport, kSecret), c.passes) << c.name;
}

// Covers both halves of the reading: the word is normalised before it is matched, and a
// confirmation is refused as a whole when its token or airport is wrong.
TEST(DesktopQrContentTest, StatusAnswersAreReadStrictly) {
  const std::string token(64, 'a');
  struct Case {
    const char* name;
    json data;
    std::optional<DesktopQrLoginStatusKind> kind;  // none: refused with `error`
    std::string error;
  };
  // " Not_Found" and "EXPIRED " need both trimming and lower-casing to match. `token.substr(1)` is
  // one character short of 64, and "A" in front of it restores the length but breaks the
  // lower-case rule. An unknown word is quoted in its normalised form, so "Waiting" is reported as
  // "waiting" and a missing word leaves nothing after the colon.
  const Case cases[] = {
      {"pending", {{"status", "pending"}}, DesktopQrLoginStatusKind::pending, ""},
      {"expired in upper case with a blank", {{"status", "EXPIRED "}}, DesktopQrLoginStatusKind::expired, ""},
      {"consumed", {{"status", "consumed"}}, DesktopQrLoginStatusKind::consumed, ""},
      {"unknown", {{"status", "unknown"}}, DesktopQrLoginStatusKind::unknown, ""},
      {"not found", {{"status", " Not_Found"}}, DesktopQrLoginStatusKind::notFound, ""},
      {"confirmed", {{"status", "confirmed"}, {"session_token", token}, {"airport_id", kAirport}},
       DesktopQrLoginStatusKind::confirmed, ""},
      {"upper-case hex digit",
       {{"status", "confirmed"}, {"session_token", "A" + token.substr(1)}, {"airport_id", kAirport}},
       std::nullopt, "桌面登录确认与当前机场不匹配"},
      {"63 characters", {{"status", "confirmed"}, {"session_token", token.substr(1)}, {"airport_id", kAirport}},
       std::nullopt, "桌面登录确认与当前机场不匹配"},
      {"another airport", {{"status", "confirmed"}, {"session_token", token}, {"airport_id", "AIRPORT_B"}},
       std::nullopt, "桌面登录确认与当前机场不匹配"},
      {"an unknown word", {{"status", "Waiting"}}, std::nullopt, "未知的桌面登录状态: waiting"},
      {"no word", json::object(), std::nullopt, "未知的桌面登录状态: "},
  };
  for (const Case& c : cases) {
    try {
      const DesktopQrLoginStatus status = readQrStatusAnswer(c.data, kAirport);
      // Reached when the answer was accepted. It has to be an ASSERT because the next line
      // dereferences `kind`, which is empty for rows that expect a refusal.
      ASSERT_TRUE(c.kind) << c.name;
      EXPECT_EQ(status.kind, *c.kind) << c.name;
      // A token may come out only with a confirmation; for every other kind the field must have
      // stayed empty.
      EXPECT_EQ(status.sessionToken, status.kind == DesktopQrLoginStatusKind::confirmed ? token : "") << c.name;
    } catch (const DesktopQrError& e) {
      // The opposite mistake: a row that names a kind must not end in a refusal.
      EXPECT_FALSE(c.kind) << c.name;
      EXPECT_EQ(e.message(), c.error) << c.name;
    }
  }
}

// The signed text here is "sid:1700000000" under the key "secret". A fixed result notices a change
// of separator, order or hex case, which a check that calls `qrStatusSignature` for its own
// expected value cannot.
TEST(DesktopQrContentTest, StatusSignatureIsTheHmacOfSidAndTime) {
  // Computed independently with Python's hmac module.
  EXPECT_EQ(qrStatusSignature("secret", "sid", 1700000000),
            "c823ab1f365aa5d3214aa139fa9bdbe654ebce998076df3927a4a65e84fcddb1");
}

// gtest builds a new fixture for each test, so panel, store and journal start afresh. The
// constructor body runs after all members exist, so `service` is already built when the clock is
// set and the airport service starts.
struct DesktopQrLoginServiceTest : testing::Test {
  DesktopQrLoginServiceTest() {
    // Has to come before `initGuarded`, whose requests would otherwise carry the fake clock's
    // initial time.
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    // The panel's answer is kept because `confirm` needs the user's "id".
    user = panel.control("/users", {{"email", "ada@example.test"}, {"password", "secret-1"}});
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
  }

  // The lambdas fill `QrLoginDependencies` by position, so their order must follow its fields.
  // They read the fixture when called, not when the service is built, which lets a test change
  // `deviceId` or `refreshAnswer` under a running service.
  QrLoginDependencies dependencies() {
    // Plain lambdas over member coroutines: a coroutine lambda's captures die with its closure.
    return {[this] { return refreshKey(); }, [this] { return textTask(deviceId); },
            [] { return textTask("Test Desktop"); }, [] { return std::string("linux"); },
            [] { return std::string("https://mw.example.test"); }};
  }
  // The counter lets a test prove that a key error, and nothing else, asked for a re-validation.
  QCoro::Task<bool> refreshKey() {
    ++refreshes;
    co_return refreshAnswer;
  }
  // Takes the text by value so that the coroutine frame owns its copy and does not depend on the
  // caller's string.
  static QCoro::Task<std::string> textTask(std::string text) { co_return text; }
  // Stands for a restart of the application: the new service has an empty `records_`, while
  // client, store and clock stay the same. Whatever it still knows about an earlier operation must
  // come from the journal. The service holds references to fixture members and must not outlive
  // them.
  std::unique_ptr<DesktopQrLoginService> newService() {
    return std::make_unique<DesktopQrLoginService>(
        DesktopQrLoginServiceParts{client.encrypted, client.airport, standIn.core(), *client.store.store, clock,
                                   [this] { return client.session.generation.load(); }},
        dependencies());
  }

  // Returns a copy of the whole slot, with a missing slot read as an empty object. Indexing the
  // result with an absent key therefore yields null and changes nothing in the store.
  json journal() {
    return test::waitFor(readIdentitySlotDocument(*client.store.store, kDesktopQrJournalSlot)).value_or(json::object());
  }
  // Replaces the whole document, entries of other devices included. A failing ASSERT_TRUE ends
  // only this helper, not the test that called it.
  void writeJournal(const json& document) {
    ASSERT_TRUE(test::waitFor(client.store.store->writeIdentitySlot(kDesktopQrJournalSlot, document, false, std::nullopt)));
  }
  // Built from `kDevice`, not from `deviceId`, so it keeps naming the original entry while a test
  // pretends to be another device.
  std::string entryKey() const { return scopedEntryKey(panel.airportId(), kDevice); }
  std::vector<json> logged(const std::string& action) const { return test::entriesOfAction(panel, action); }
  // Adds the action to the fault and hands it to the panel. The restart test relies on one fault
  // being used up by one request: its second qr.init succeeds without any clearing.
  void script(const std::string& action, const json& fault) {
    json body = fault;
    body["action"] = action;
    panel.control("/faults", body);
  }
  // Plays the part of the signed-in phone through the control API.
  void confirm(const DesktopQrSession& session) {
    panel.control("/qr-sessions/confirm", {{"sid", session.sid}, {"user_id", user["id"]}});
  }
  DesktopQrSession create() { return test::waitFor(service->createSession(panel.airportId())); }
  DesktopQrLoginStatus status(const DesktopQrSession& session) { return test::waitFor(service->queryStatus(session)); }

  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelClient client{panel, dir, clock, standIn.core(), kDevice};
  json user;
  std::string deviceId = kDevice;
  int refreshes = 0;
  bool refreshAnswer = true;
  // Declared last because `newService` uses the members above; for the same reason it is destroyed
  // first. Assigning another service to it is how the tests restart.
  std::unique_ptr<DesktopQrLoginService> service = newService();
};

// Turns the expected failures, subclasses included, into their message, and gives an empty string
// when nothing was thrown. Other exception types pass through and fail the test.
template <typename F>
std::string failureOf(F&& run) {
  try {
    run();
  } catch (const DesktopQrError& e) {
    return e.message();
  } catch (const StateError& e) {
    return e.message();
  }
  return "";
}

TEST_F(DesktopQrLoginServiceTest, AConfirmedSessionHandsOverTheTokenAndItsEntryGoesOnCompletion) {
  const DesktopQrSession session = create();
  EXPECT_EQ(session.airportId, panel.airportId());
  EXPECT_EQ(session.expiresInSeconds, 180);
  EXPECT_TRUE(session.qrContent.starts_with("kindelvar://confirm-desktop?sid=" + session.sid + "&airport="));
  EXPECT_EQ(status(session).kind, DesktopQrLoginStatusKind::pending);

  const auto inits = logged("qr.init");
  ASSERT_EQ(inits.size(), 1u);
  const json& init = inits[0]["request"];
  // Compares the whole parameter object, so an additional field sent to the panel breaks the test
  // too.
  EXPECT_EQ(init["p"], (json{{"dn", "Test Desktop"}, {"pf", "linux"}}));
  EXPECT_EQ(init["s"], nullptr);
  EXPECT_EQ(inits[0]["path"], "/api/v3/client/pre-auth/query") << inits[0].dump();
  // The operation id travels twice, in the encrypted request and as the header, and both must be
  // the same value.
  EXPECT_EQ(test::headerOf(inits[0], "idempotency-key"), init["o"]["id"].get<std::string>());

  confirm(session);
  const DesktopQrLoginStatus confirmed = status(session);
  EXPECT_EQ(confirmed.kind, DesktopQrLoginStatusKind::confirmed);
  EXPECT_EQ(confirmed.sessionToken.size(), 64u);
  EXPECT_EQ(confirmed.userInfo.value("email", ""), "ada@example.test");
  ASSERT_TRUE(journal().contains(entryKey()));  // kept until the sign-in completes

  // Every poll of the session went out under one operation, signed with the channel secret.
  const auto polls = logged("qr.status");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[0]["request"]["o"], polls[1]["request"]["o"]);
  const json& p = polls[1]["request"]["p"];
  EXPECT_EQ(p["sig"], qrStatusSignature(session.channelSecret, session.sid, std::stoll(p["ts"].get<std::string>())));
  for (const json& entry : test::panelLog(panel))  // the secret only ever travels in the panel's answer
    EXPECT_EQ(entry["request"].dump().find(session.channelSecret), std::string::npos);

  test::waitFor(service->clearCompleted(session));
  // Compares the whole document: the only entry is gone and no empty remains of it are left under
  // its key.
  EXPECT_EQ(journal(), json::object());
}

// Restarts the service at each stage of one sign-in: after the reservation, while polling, and
// after the confirmed answer. At each stage the stored operation must be used again.
TEST_F(DesktopQrLoginServiceTest, ARestartResumesTheSameOperationsAndTheSameSession) {
  // Interrupted after the reservation: qr.init goes out again under the stored id and time.
  script("qr.init", {{"kind", "inner"}, {"code", 5000}, {"message", "busy"}});
  EXPECT_EQ(failureOf([&] { create(); }), "生成登录二维码失败，请稍后重试（错误码 5000）");
  const json reserved = journal()[entryKey()];
  // A bare reservation has four fields: airport id, device id, init id and its creation time.
  // Session fields are added only after an accepted answer.
  EXPECT_EQ(reserved.size(), 4u) << reserved.dump();

  service = newService();
  const DesktopQrSession session = create();
  const auto inits = logged("qr.init");
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_EQ(inits[1]["request"]["o"], inits[0]["request"]["o"]);
  EXPECT_EQ(inits[1]["request"]["o"]["id"], reserved["init_id"]);
  EXPECT_EQ(status(session).kind, DesktopQrLoginStatusKind::pending);

  // Polling: a new service, as after a crash, returns the stored session without asking the panel,
  // with a fresh countdown, and polls under the stored status operation.
  clock.advance(100s);
  service = newService();
  const DesktopQrSession resumed = create();
  EXPECT_EQ(logged("qr.init").size(), 2u);
  EXPECT_EQ(resumed.sid, session.sid);
  EXPECT_EQ(resumed.qrContent, session.qrContent);
  EXPECT_EQ(resumed.expiresInSeconds, 180);
  confirm(resumed);
  // This service never created or resumed the session, so the status operation it polls under can
  // only come from the journal.
  service = newService();
  EXPECT_EQ(status(resumed).kind, DesktopQrLoginStatusKind::confirmed);
  const auto polls = logged("qr.status");
  ASSERT_EQ(polls.size(), 2u);
  EXPECT_EQ(polls[1]["request"]["o"], polls[0]["request"]["o"]);
  EXPECT_EQ(polls[0]["request"]["o"]["id"], journal()[entryKey()]["status_id"]);

  // Crashed after the confirmed answer: the same operation gets the token again.
  service = newService();
  const DesktopQrLoginStatus again = status(resumed);
  EXPECT_EQ(again.kind, DesktopQrLoginStatusKind::confirmed);
  EXPECT_FALSE(again.sessionToken.empty());
}

// Separates the answers that end an operation from those worth repeating. Terminal statuses and
// the codes 4090 and 4100 remove the entry; code 4001, a 503 and an unreadable status leave it for
// another attempt.
TEST_F(DesktopQrLoginServiceTest, TerminalAnswersAndClearingCodesEndTheEntry) {
  struct Case {
    const char* name;
    json fault;  // on qr.status
    std::string error;  // empty: a terminal status
    bool cleared;
  };
  const Case cases[] = {
      {"expired", {{"kind", "inner"}, {"code", 0}, {"data", {{"status", "Expired "}}}}, "", true},
      {"not found", {{"kind", "inner"}, {"code", 0}, {"data", {{"status", "not_found"}}}}, "", true},
      {"4090", {{"kind", "inner"}, {"code", 4090}, {"message", "reused"}}, "查询桌面登录状态失败，请稍后重试（错误码 4090）",
       true},
      {"4100", {{"kind", "inner"}, {"code", 4100}, {"message", "gone"}}, "查询桌面登录状态失败，请稍后重试（错误码 4100）",
       true},
      {"4001 keeps it", {{"kind", "inner"}, {"code", 4001}, {"message", "bad"}},
       "查询桌面登录状态失败，请稍后重试（错误码 4001）", false},
      {"a 503 keeps it", {{"kind", "status"}, {"status", 503}, {"path", "/api/v3/client/pre-auth/query"}}, "", false},
      {"an unknown word keeps it", {{"kind", "inner"}, {"code", 0}, {"data", {{"status", "later"}}}},
       "未知的桌面登录状态: later", false},
  };
  for (const Case& c : cases) {
    // An empty journal and a new service keep the rows apart. After a row that keeps its entry,
    // `create` would otherwise resume the old session.
    writeJournal(json::object());
    service = newService();
    const DesktopQrSession session = create();
    script("qr.status", c.fault);
    std::string error;
    try {
      const DesktopQrLoginStatus answer = status(session);
      // The session was not confirmed, so a pending answer would mean that the scripted fault
      // never took effect.
      EXPECT_NE(answer.kind, DesktopQrLoginStatusKind::pending) << c.name;
    } catch (const DesktopQrError& e) {
      error = e.message();
    }
    // The empty `error` of this row does not stand for a terminal status: the end of the message
    // is left open and only its beginning is compared.
    if (std::string(c.name) == "a 503 keeps it") {
      EXPECT_TRUE(error.starts_with("查询桌面登录状态失败，")) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(journal().contains(entryKey()), !c.cleared) << c.name;
    panel.control("/faults/clear");
  }
}

// A refused answer must leave the reservation in place without any session data, so that a retry
// repeats the same qr.init. Only 4090 and 4100 drop the reservation itself.
TEST_F(DesktopQrLoginServiceTest, InitAnswersAreCheckedBeforeAnythingIsJournaled) {
  const std::string good = "kindelvar://confirm-desktop?sid=" + kSid + "&airport=";
  struct Case {
    const char* name;
    json fault;  // on qr.init
    std::string error;
    bool entryKept;
  };
  const json valid{{"sid", kSid}, {"channel_secret", kSecret}, {"expires_in_seconds", 180}};
  // Starts from an answer with a usable sid, secret and lifetime and overrides single fields, so
  // each row has to supply its own "qr_content".
  auto with = [&](json extra) {
    json data = valid;
    for (const auto& [key, value] : extra.items()) data[key] = value;
    return json{{"kind", "inner"}, {"code", 0}, {"data", data}};
  };
  // In the first row the link is wrong too: it names another sid and no airport. The expected
  // message is still that of an invalid answer, which fixes the order: the fields are checked
  // before the link's binding.
  const Case cases[] = {
      {"short sid", with({{"sid", "abc"}, {"qr_content", good}}), "桌面二维码初始化响应无效", true},
      {"empty QR text", with({{"qr_content", ""}}), "桌面二维码初始化响应无效", true},
      {"https QR text", with({{"qr_content", "https://confirm-desktop?sid=" + kSid + "&airport=" + kAirport}}),
       "桌面二维码会话绑定无效", true},
      {"secret in the QR text",
       with({{"qr_content", good + kAirport + "&name=" + kSecret}}), "桌面二维码会话绑定无效", true},
      {"4090", {{"kind", "inner"}, {"code", 4090}, {"message", "reused"}}, "生成登录二维码失败，请稍后重试（错误码 4090）",
       false},
      {"4100", {{"kind", "inner"}, {"code", 4100}, {"message", "gone"}}, "生成登录二维码失败，请稍后重试（错误码 4100）",
       false},
      {"1001 with a re-validated key", {{"kind", "inner"}, {"code", 1001}, {"message", "key"}}, kQrKeyRevalidatedMessage,
       true},
  };
  for (const Case& c : cases) {
    writeJournal(json::object());
    service = newService();
    script("qr.init", c.fault);
    EXPECT_EQ(failureOf([&] { create(); }), c.error) << c.name;
    const json stored = journal();
    EXPECT_EQ(stored.contains(entryKey()), c.entryKept) << c.name;
    if (c.entryKept) {
      // If the sid of a refused answer were stored, the next `createSession` could resume a
      // session that failed its checks.
      EXPECT_FALSE(stored[entryKey()].contains("sid")) << c.name;
    }
    panel.control("/faults/clear");
  }
  // One of the seven rows carries code 1001, so exactly one re-validation may have been asked for.
  EXPECT_EQ(refreshes, 1);
  // The same service now gets "not re-validated" for the same code, which must change the message
  // and the result of `qrKeyRevalidated`. The test catches the exception itself because
  // `failureOf` would lose its type.
  refreshAnswer = false;
  script("qr.init", {{"kind", "inner"}, {"code", 1001}, {"message", "key"}});
  try {
    create();
    ADD_FAILURE() << "a refused key must fail";
  } catch (const DesktopQrKeyError& e) {
    EXPECT_FALSE(qrKeyRevalidated(e));
    EXPECT_EQ(e.message(), kQrKeyLostMessage);
  }
}

// An entry that breaks the journal's form is neither used nor overwritten, and the failure stays
// confined to its own key.
TEST_F(DesktopQrLoginServiceTest, AMalformedEntryStopsOnlyItsOwnAirportAndDevice) {
  // The smallest well-formed entry, a reservation without a session; the rows below spoil it.
  const json reserved{{"airport_id", panel.airportId()}, {"device_id", kDevice}, {"init_id", "op-1"},
                      {"init_created_at", 1}};
  auto with = [&](json extra, std::vector<std::string> drop = {}) {
    json entry = reserved;
    for (const auto& [key, value] : extra.items()) entry[key] = value;
    for (const auto& key : drop) entry.erase(key);
    return entry;
  };
  // These five fields belong together: an entry has all of them or none, which is why a lone "sid"
  // counts as malformed.
  const json session{{"middleware_url", "https://mw"}, {"sid", kSid}, {"qr_content", "q"},
                     {"channel_secret", kSecret}, {"expires_at", "2026-01-01T00:00:00.000Z"}};
  // The session itself is complete here, so the refusal can only come from the status id that
  // lacks its time.
  json polling = with(session);
  polling["status_id"] = "op-2";  // without "status_created_at"
  struct Case {
    const char* name;
    json entry;
  };
  // "another device" is stored under this device's key but names a different one inside, so the
  // key alone is not enough: the ids in the entry must agree with it.
  const Case cases[] = {
      {"another key", with({{"note", "x"}})},
      {"status id without its time", polling},
      {"status keys without a session", with({{"status_id", "op-2"}, {"status_created_at", 2}})},
      {"half a session", with({{"sid", kSid}})},
      {"empty init id", with({{"init_id", ""}})},
      {"time as text", with({{"init_created_at", "1"}})},
      {"another device", with({{"device_id", "device-other"}})},
      {"not an object", json::array({1})},
  };
  for (const Case& c : cases) {
    writeJournal(json{{entryKey(), c.entry}});
    service = newService();
    EXPECT_EQ(failureOf([&] { create(); }), "desktop QR operation journal malformed") << c.name;
    EXPECT_EQ(journal()[entryKey()], c.entry) << c.name;  // nothing repairs it
  }
  // A damaged entry of another device leaves this one alone.
  const std::string other = scopedEntryKey(panel.airportId(), "device-other");
  writeJournal(json{{other, with({{"device_id", "device-other"}, {"note", "x"}})}});
  const DesktopQrSession fresh = create();
  EXPECT_EQ(status(fresh).kind, DesktopQrLoginStatusKind::pending);
  // The other entry must also survive the writes that created and polled the new session in the
  // same document.
  EXPECT_TRUE(journal().contains(other));
}

// The session carries the binding it was made under, and each poll compares it with the current
// values. Each row changes one value, expects the refusal, and puts the value back.
TEST_F(DesktopQrLoginServiceTest, ABindingChangeEndsTheSession) {
  const DesktopQrSession session = create();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  };
  const Case cases[] = {
      {"login generation", [&] { ++client.session.generation; }, [&] { --client.session.generation; }},
      {"device id", [&] { deviceId = "device-other"; }, [&] { deviceId = kDevice; }},
  };
  for (const Case& c : cases) {
    c.change();
    EXPECT_EQ(failureOf([&] { status(session); }), kQrBindingChangedMessage) << c.name;
    // A second attempt checks the exception's type, since the line above sees only its message.
    // That line also covers the case in which nothing is thrown.
    try {
      status(session);
    } catch (const DesktopQrBindingChanged&) {
    } catch (...) {
      ADD_FAILURE() << c.name << ": not a binding change";
    }
    c.undo();
  }
  // With both values restored the same session answers again, so a refused poll has not destroyed
  // anything.
  EXPECT_EQ(status(session).kind, DesktopQrLoginStatusKind::pending);
  // An airport id other than the client's current one is reported as a changed binding, while a
  // blank id is refused earlier with a message of its own.
  EXPECT_EQ(failureOf([&] { test::waitFor(service->createSession("AIRPORT_OTHER")); }), kQrBindingChangedMessage);
  EXPECT_EQ(failureOf([&] { test::waitFor(service->createSession("  ")); }), "机场编号不能为空");
}

// Both tasks are created before either is waited for, and the services share no `records_`. They
// can agree on one session only through the journal and the common operation record.
TEST_F(DesktopQrLoginServiceTest, TwoServicesAskingAtOnceShareOneSession) {
  auto other = newService();
  auto first = service->createSession(panel.airportId());
  auto second = other->createSession(panel.airportId());
  const DesktopQrSession a = test::waitFor(std::move(first));
  const DesktopQrSession b = test::waitFor(std::move(second));
  EXPECT_EQ(a.sid, b.sid);
  // The number of qr.init requests is left open, because the second service may ask before the
  // first has stored its session. What must hold is that each request carries the same operation,
  // so that the panel can treat it as a repetition.
  const auto inits = logged("qr.init");
  for (const json& init : inits) EXPECT_EQ(init["request"]["o"], inits[0]["request"]["o"]);
  EXPECT_EQ(journal()[entryKey()]["sid"], a.sid);
}

}  // namespace
}  // namespace kq
