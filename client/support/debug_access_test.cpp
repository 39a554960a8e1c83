// The tools page's debug access: the hidden gesture, the 2FA check's verdicts, the enable's refusals,
// and the client-logs text, over a real debug-log session in a temporary folder on the FakeClock; the
// check itself once against the test panel.
#include "client/support/debug_access.h"

#include <fstream>
#include <gtest/gtest.h>

#include "client/account/session/session_data_cache.h"
#include "client/core/testing/core_variant.h"
#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/telemetry/panel/two_factor_api.h"
#include "client/telemetry/secure_logger.h"
#include "client/telemetry/wiring/telemetry_wiring.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/log_capture.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// The token opens with its expiry in whole seconds since the epoch. Fractions are cut, so it can
// run out up to a second before `expiry`.
std::string tokenExpiringAt(Time expiry) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count()) +
         ".0a1b2c3d.deadbeefcafe";
}

// Marked valid, with two separate limits: the expiry inside the token and the `ttl` the panel
// allows.
TwoFactorGrant grantOf(Time tokenExpiry, std::chrono::seconds ttl) {
  return TwoFactorGrant{true, tokenExpiringAt(tokenExpiry), ttl};
}

// Shares one logger, clock and scope between the test and the DebugAccess objects it makes. The
// callbacks read these members through `this` when called, so a test can change scope, verdict,
// journal or shown afterwards. Members are built in order: the logger needs the clock, so the
// clock stands first.
class DebugAccessTest : public testing::Test {
 public:
  DebugAccessTest() { clock.setNow(std::chrono::system_clock::now()); }
  // Ends a session that a test left running before the members are destroyed.
  ~DebugAccessTest() override { logger.disableDebugLogging(); }

  DebugAccessParts parts(DebugLogTransportMode mode = DebugLogTransportMode::localOnly) {
    DebugAccessParts p;
    p.logger = &logger;
    p.clock = &clock;
    p.currentScope = [this] { return scope; };
    p.verifyTwoFactor = [this](std::string code) -> QCoro::Task<TwoFactorGrant> {
      // Recorded before the wait, so a test can see which code was sent while the answer is still
      // open.
      codes.push_back(code);
      // Takes the future of the completer in place now; a later replacement of `verdict` does not
      // touch a running call.
      const SharedTask<TwoFactorGrant> answer = verdict->future();
      co_return co_await answer;
    };
    p.readErrorJournalTail = [this]() -> QCoro::Task<std::string> {
      // Counted at the start, which lets a test tell that a load has reached the journal and is
      // held there.
      ++journalReads;
      const SharedTask<std::string> answer = journal->future();
      co_return co_await answer;
    };
    p.mode = mode;
    return p;
  }

  std::unique_ptr<DebugAccess> make(bool chinese = false, DebugLogTransportMode mode = DebugLogTransportMode::localOnly) {
    auto access = std::make_unique<DebugAccess>(parts(mode), chinese, [this] { return shown; });
    // Subscribes to the logger; without it debugMode() would not follow an enable or a disable.
    access->setUp();
    return access;
  }

  void enable(DebugAccess& access) {
    // The scope is captured at the call, so it matches; token and ttl both allow about one hour.
    test::waitFor(access.enableDebugMode(grantOf(clock.now() + 1h, 3600s), access.captureScope()));
  }

  test::TempDir dir;
  test::FakeClock clock;
  std::filesystem::path file = dir.file("logs/debug.log.enc");
  SecureLogger logger{clock, [this](bool create) -> std::optional<std::filesystem::path> {
                        // The folder is made only when the logger asks for it, so asking for the
                        // path alone leaves the disk untouched.
                        if (create) std::filesystem::create_directories(file.parent_path());
                        return file;
                      }};
  GrantScope scope{"AIRPORT_0123456789AB", 7, std::string("device-1")};
  std::shared_ptr<Completer<TwoFactorGrant>> verdict = std::make_shared<Completer<TwoFactorGrant>>();
  // Already completed with an empty text, so loads end by themselves unless a test puts in an open
  // completer. `verdict` starts open instead.
  std::shared_ptr<Completer<std::string>> journal = [] {
    auto held = std::make_shared<Completer<std::string>>();
    held->complete(std::string());
    return held;
  }();
  std::vector<std::string> codes;
  int journalReads = 0;
  bool shown = true;
};

TEST_F(DebugAccessTest, TheGestureOpensTheDialogOnlyAfterFiveTitleTapsAndThreeSubtitleTaps) {
  using Tap = DebugAccess::Tap;
  const Tap none{};
  const Tap subtitleHint{"Tap the subtitle 3 times to verify debug access.", false};
  const Tap dialog{std::nullopt, true};
  // One expected Tap per letter. Four title taps open nothing; extra title taps after the fifth
  // neither count nor undo the gesture. After the dialog, a fourth subtitle tap and a new title
  // tap both return nothing, as the counts have restarted.
  const struct {
    const char* taps;  // t: title, s: subtitle
    bool chinese;
    std::vector<Tap> expected;
  } cases[] = {
      {"ttttsss", false, {none, none, none, none, none, none, none}},
      {"tttttsss", false, {none, none, none, none, subtitleHint, {"2 more tap(s)", false}, {"1 more tap(s)", false}, dialog}},
      {"ttttttts", false, {none, none, none, none, subtitleHint, none, none, {"2 more tap(s)", false}}},
      {"tttttsssst", false, {none, none, none, none, subtitleHint, {"2 more tap(s)", false}, {"1 more tap(s)", false}, dialog,
                             none, none}},
      {"tttttss", true, {none, none, none, none, {"继续点击副标题 3 次以验证调试权限", false}, {"还需点击副标题 2 次", false},
                         {"还需点击副标题 1 次", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taps);
    auto access = make(c.chinese);
    std::vector<Tap> got;
    for (const char* tap = c.taps; *tap; ++tap) got.push_back(*tap == 't' ? access->onTitleTap() : access->onSubtitleTap());
    EXPECT_EQ(got, c.expected);
  }

  // With debug mode on, both taps do nothing; turning it off from the page starts the count anew.
  auto access = make();
  // Brings the gesture to the subtitle stage, so the silent subtitle tap below is due to debug
  // mode alone.
  for (int i = 0; i < 5; ++i) access->onTitleTap();
  enable(*access);
  ASSERT_TRUE(access->debugMode());
  EXPECT_EQ(access->onSubtitleTap(), none);
  EXPECT_EQ(access->onTitleTap(), none);
  access->disableDebugMode();
  EXPECT_EQ(access->titleTaps(), 0);
  EXPECT_EQ(access->subtitleTaps(), 0);
  // Silent again, because five new title taps are now needed first.
  EXPECT_EQ(access->onSubtitleTap(), none);
}

TEST_F(DebugAccessTest, TheCheckOfACodeGivesAGrantOnlyForAUsableAnswerInTheSameScope) {
  const Time now = clock.now();
  // Grants fail here for different reasons: one is marked not valid, one has no ttl, and two are
  // good but arrive after the scope moved.
  const struct {
    const char* name;
    std::string code;
    std::function<void(DebugAccessTest&)> answer;  // none: no request is expected
    std::optional<std::string> error;
  } cases[] = {
      {"five digits", "12345", {}, "Enter the 6-digit code."},
      {"grant", " 123456 ", [now](DebugAccessTest& t) { t.verdict->complete(grantOf(now + 1h, 600s)); }, std::nullopt},
      {"not valid", "123456", [](DebugAccessTest& t) { t.verdict->complete(TwoFactorGrant{false, std::nullopt, 600s}); },
       "The code is invalid or expired."},
      {"no time to live", "123456",
       [now](DebugAccessTest& t) { t.verdict->complete(TwoFactorGrant{true, tokenExpiringAt(now + 1h), std::nullopt}); },
       "The code is invalid or expired."},
      {"account switched meanwhile", "123456",
       [now](DebugAccessTest& t) {
         // Moved before the answer is given, so the check finds the new scope when it resumes.
         t.scope.accountGeneration += 1;
         t.verdict->complete(grantOf(now + 1h, 600s));
       },
       "Account or airport changed; verify again."},
      {"device switched meanwhile", "123456",
       [now](DebugAccessTest& t) {
         t.scope.deviceId = "device-2";
         t.verdict->complete(grantOf(now + 1h, 600s));
       },
       "Account or airport changed; verify again."},
      {"panel refusal", "123456",
       [](DebugAccessTest& t) {
         // The outer blanks and the prefix are cut before showing, which leaves "too many tries";
         // the refusal made of one blank falls back to the general text.
         t.verdict->fail(std::make_exception_ptr(EncryptedHttpException(4001, " Invalid parameters: too many tries ")));
       },
       "too many tries"},
      {"empty refusal", "123456",
       [](DebugAccessTest& t) { t.verdict->fail(std::make_exception_ptr(EncryptedHttpException(4001, " "))); },
       "2FA verification failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs an unanswered completer and the original scope, as earlier cases completed
    // one and changed the other.
    verdict = std::make_shared<Completer<TwoFactorGrant>>();
    codes.clear();
    scope = GrantScope{"AIRPORT_0123456789AB", 7, std::string("device-1")};
    auto access = make();
    // Runs up to the wait for the answer before returning, so `codes` can be tested at once.
    QCoro::Task<std::optional<DebugAccess::Verdict>> checking = access->checkCode(c.code, [] { return false; });
    if (c.answer) {
      // The blanks around " 123456 " are gone by the time the code is sent.
      EXPECT_EQ(codes, std::vector<std::string>{"123456"});
      c.answer(*this);
    } else {
      EXPECT_TRUE(codes.empty());
    }
    const std::optional<DebugAccess::Verdict> got = test::waitFor(std::move(checking));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->error, c.error);
    EXPECT_EQ(got->grant.has_value(), !c.error);
  }

  // A dialog gone while the panel answered gets no verdict.
  verdict = std::make_shared<Completer<TwoFactorGrant>>();
  auto access = make();
  // Read through the reference when the answer comes: false at the request, true by then. The
  // grant itself is good, so only the closed dialog can withhold the verdict.
  bool gone = false;
  QCoro::Task<std::optional<DebugAccess::Verdict>> checking = access->checkCode("123456", [&] { return gone; });
  gone = true;
  verdict->complete(grantOf(now + 1h, 600s));
  EXPECT_FALSE(test::waitFor(std::move(checking)));
}

TEST_F(DebugAccessTest, AnEnableIsRefusedWithItsReasonAndTheSessionIsBoundedByTheToken) {
  const Time now = clock.now();
  // An expired token is refused although its ttl still says 3600 s.
  const struct {
    const char* name;
    TwoFactorGrant grant;
    std::function<void(DebugAccessTest&)> meanwhile;
    DebugLogTransportMode mode;
    // The text after describeTwoFactorError(), which puts "Bad state: " before a StateError's
    // message.
    const char* shown;
  } cases[] = {
      {"not usable", TwoFactorGrant{false, tokenExpiringAt(now + 1h), 600s}, {}, DebugLogTransportMode::localOnly,
       "Bad state: invalid or expired debug token grant"},
      {"token already expired", grantOf(now - 1s, 3600s), {}, DebugLogTransportMode::localOnly,
       "Bad state: debug token expired before enable (clock skew or delayed dialog)"},
      {"scope moved", grantOf(now + 1h, 600s), [](DebugAccessTest& t) { t.scope.airportId = "AIRPORT_FFFFFFFFFFFF"; },
       DebugLogTransportMode::localOnly, "Bad state: debug grant scope changed; retry 2FA"},
      {"no transport", grantOf(now + 1h, 600s), {}, DebugLogTransportMode::unavailable,
       "Bad state: invalid client transport mode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scope = GrantScope{"AIRPORT_0123456789AB", 7, std::string("device-1")};
    auto access = make(false, c.mode);
    // Captured before `meanwhile` moves the scope, so the enable gets a scope that no longer
    // holds.
    const GrantScope asked = access->captureScope();
    if (c.meanwhile) c.meanwhile(*this);
    std::exception_ptr failure;
    try {
      test::waitFor(access->enableDebugMode(c.grant, asked));
    } catch (...) {
      failure = std::current_exception();
    }
    ASSERT_TRUE(failure);
    EXPECT_EQ(describeTwoFactorError(failure, false), c.shown);
    EXPECT_FALSE(logger.active());
    EXPECT_FALSE(access->debugMode());
  }
  // An ArgumentError is shown as the hint to enter six digits, whatever its own message says.
  EXPECT_EQ(describeTwoFactorError(std::make_exception_ptr(ArgumentError("debug_token is invalid")), true),
            "请输入 6 位验证码");

  // The panel allows an hour; the token runs out in ten minutes, and so does the session.
  scope = GrantScope{"AIRPORT_0123456789AB", 7, std::string("device-1")};
  auto access = make();
  test::waitFor(access->enableDebugMode(grantOf(now + 10min, 3600s), access->captureScope()));
  EXPECT_TRUE(access->debugMode());
  // Ten minutes is the smaller of the two limits; the end reaches the page through the logger's
  // flag.
  clock.advance(10min);
  EXPECT_FALSE(access->debugMode());
  EXPECT_EQ(access->logText(), access->statusText());
  EXPECT_EQ(access->statusText(),
            "Debug logging is locked. Logs start only after the hidden gesture and 2FA verification succeed.");
}

TEST_F(DebugAccessTest, TheLogsCardShowsTheSessionLogAndTheJournalAndRefreshesWhileShown) {
  auto access = make();
  // Replaced before the enable, since the first load starts with it.
  journal = std::make_shared<Completer<std::string>>();
  journal->complete(std::string("[2026-01-01T00:00:00Z] [Net] journal line"));
  enable(*access);  // the refresh loads at once
  // logsLoading() is also false before a load begins, so the read count proves that one ran.
  ASSERT_TRUE(test::waitUntil([&] { return !access->logsLoading() && journalReads > 0; }));
  const std::string path = file.string();
  const std::string text = access->logText();
  EXPECT_EQ(text.rfind("Log file: " + path + "\n\n== App logs ==\n", 0), 0u) << text;
  EXPECT_NE(text.find("Encrypted debug logging enabled until "), std::string::npos) << text;
  EXPECT_NE(text.find("\n\n== Error journal (always-on) ==\n[2026-01-01T00:00:00Z] [Net] journal line"), std::string::npos)
      << text;
  EXPECT_EQ(logger.logText().value(), text);

  const int reads = journalReads;
  clock.advance(5s);
  ASSERT_TRUE(test::waitUntil([&] { return !access->logsLoading() && journalReads == reads + 1; }));
  shown = false;
  clock.advance(5s);
  // Gives a load that was wrongly started time to count itself.
  test::drainEvents();
  EXPECT_EQ(journalReads, reads + 1);

  // A load that began under the session publishes nothing once it ended.
  shown = true;
  journal = std::make_shared<Completer<std::string>>();
  QCoro::Task<void> loading = access->loadLogs();
  // The load now waits on the open journal completer, after it has taken the session's epoch.
  ASSERT_TRUE(test::waitUntil([&] { return journalReads == reads + 2; }));
  EXPECT_TRUE(access->logsLoading());
  access->disableDebugMode();
  journal->complete(std::string("late"));
  test::waitFor(std::move(loading));
  EXPECT_FALSE(access->debugMode());
  // The text "late" is dropped, and the status text set when the flag fell stays.
  EXPECT_EQ(access->logText(), access->statusText());
  EXPECT_EQ(logger.logText().value(), "");
  EXPECT_EQ(access->statusText().find("Log file"), std::string::npos);

  // With only the start line cleared away and an empty journal, the card says there is nothing yet.
  journal = std::make_shared<Completer<std::string>>();
  journal->complete(std::string());
  enable(*access);
  // The load begun by the enable must end first, or it could overwrite the "(cleared)" text.
  ASSERT_TRUE(test::waitUntil([&] { return !access->logsLoading(); }));
  test::waitFor(access->clearDebugLog());
  EXPECT_EQ(access->logText(), "Log file: " + path + "\n\n(cleared)");
  EXPECT_EQ(std::filesystem::file_size(file), 0u);
  // Both sources are blank now, which leads to the placeholder line.
  test::waitFor(access->loadLogs());
  EXPECT_EQ(access->logText(), "Log file: " + path + "\n\n(no local log content yet)");
  // Only the beginning is compared, as the expiry that follows depends on the time and zone of the
  // run.
  EXPECT_EQ(access->statusText().rfind("Log file: " + path + "\nMode: app logs + runtime core bridge\n"
                                       "Encrypted: AES-GCM per record\nExpires: ", 0),
            0u);
}

TEST_F(DebugAccessTest, EveryRiseOfTheLoginGenerationEndsTheSessionAndLocksTheCard) {
  SessionDataCache cache(clock);
  // Ties the logger to the cache. The fixture's own scope keeps its generation, so the end of the
  // session comes from this tie and not from the scope check.
  endDebugLogSessionsAtLoginChange(cache, logger);
  auto access = make();
  for (auto rise : {std::function<void()>([&] { cache.nextGeneration(); }), std::function<void()>([&] { cache.clearAll(); })}) {
    // Needed in each round, because the previous rise ended the session.
    enable(*access);
    ASSERT_TRUE(test::waitUntil([&] { return !access->logsLoading(); }));
    ASSERT_TRUE(access->debugMode());
    rise();
    EXPECT_FALSE(logger.active());
    EXPECT_FALSE(access->debugMode());
    EXPECT_EQ(access->logText(), access->statusText());
  }
}

// The whole way through the panel: a wrong code is refused, the set one opens a session; neither the
// code nor the token shows in any log line, printed or sealed.
TEST(DebugAccessPanelTest, TheSetCodeUnlocksASessionAndNoLogLineHoldsTheCodeOrTheToken) {
  test::TestPanel panel;
  test::TempDir dir;
  test::FakeClock clock;
  clock.setNow(std::chrono::system_clock::now());
  test::CoreVariant standIn{""};
  test::PanelActionsClient client{panel, dir, clock, standIn.core(), "0123456789abcdef0123456789abcdef"};
  test::waitFor(standIn.core().initialize());
  ASSERT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
  client.signIn("debug@example.com", "secret-pass");
  // Listens only from here on, after the sign-in.
  test::LogCapture capture;

  const std::filesystem::path file = dir.file("logs/debug.log.enc");
  SecureLogger logger{clock, [file](bool create) -> std::optional<std::filesystem::path> {
                        if (create) std::filesystem::create_directories(file.parent_path());
                        return file;
                      }};
  DebugAccessParts parts;
  parts.logger = &logger;
  parts.clock = &clock;
  // A fixed scope always matches, so the verdicts depend on the panel's answer.
  parts.currentScope = [] { return GrantScope{"AIRPORT_0123456789AB", 1, std::nullopt}; };
  std::optional<std::string> token;
  parts.verifyTwoFactor = [&](std::string code) -> QCoro::Task<TwoFactorGrant> {
    const TwoFactorGrant grant = co_await AuthApi::verifyTwoFactor(client.actions, std::move(code));
    // Kept aside for the search through the logs below.
    if (grant.debugToken) token = grant.debugToken;
    co_return grant;
  };
  parts.readErrorJournalTail = []() -> QCoro::Task<std::string> { co_return std::string(); };
  DebugAccess access(std::move(parts), false, [] { return true; });
  access.setUp();

  const std::string code = "482913";
  panel.control("/two-factor", {{"code", code}, {"expires_in", 600}});
  // An empty `dialogGone` is allowed; checkCode() tests it before calling.
  auto wrong = test::waitFor(access.checkCode("111111", {}));
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->error, "The code is invalid or expired.");
  auto right = test::waitFor(access.checkCode(code, {}));
  ASSERT_TRUE(right && right->grant);
  ASSERT_TRUE(test::waitFor(access.enableAfterDialog(*right->grant, right->scope)));
  EXPECT_TRUE(access.debugMode());
  ASSERT_TRUE(token);
  appLog("[Probe] after the enable");
  // loadLogs() returns at once while another load runs, and that one may have read the file before
  // the probe line.
  ASSERT_TRUE(test::waitUntil([&] { return !access.logsLoading(); }));
  test::waitFor(access.loadLogs());
  EXPECT_NE(access.logText().find("[Probe] after the enable"), std::string::npos) << access.logText();

  const std::string sealed = test::waitFor(logger.readAppLogTail());
  // Read as raw bytes, to search what is on disk as well as the text the logger reads back.
  std::ifstream in(file, std::ios::binary);
  const std::string stored(std::istreambuf_iterator<char>(in), {});
  for (const std::string& secret : {code, *token}) {
    EXPECT_EQ(sealed.find(secret), std::string::npos) << secret;
    EXPECT_EQ(stored.find(secret), std::string::npos) << secret;
    for (const std::string& line : capture.lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
  // Without a captured line the loop above would prove nothing.
  EXPECT_GT(capture.lines().size(), 0u);
  logger.disableDebugLogging();
}

}  // namespace
}  // namespace kq
