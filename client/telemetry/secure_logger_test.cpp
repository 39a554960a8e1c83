// The debug-log session over a temporary log file and the FakeClock: what a grant opens, how long it
// lasts, who ends it, and that only the session's key reads its lines back.
#include "client/telemetry/secure_logger.h"

#include <fstream>
#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/log/debug_log_session.h"
#include "client/foundation/text/strings.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// The first field of the token is the expiry in whole Unix seconds. The cast drops the fraction,
// so the token can run out up to a second before the time passed in.
std::string tokenExpiringAt(Time expiry) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(expiry.time_since_epoch()).count()) +
         ".0a1b2c3d.deadbeefcafe";
}

// Reads the raw stored bytes, with no decryption; a file that cannot be opened gives an empty
// string.
std::string fileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class SecureLoggerTest : public testing::Test {
 protected:
  SecureLoggerTest() {
    clock.setNow(std::chrono::system_clock::now());
    setDebugPrint({});
  }
  // The destructor body runs before any member is destroyed, so a session left open by a test ends
  // while the clock and the temporary folder still exist.
  ~SecureLoggerTest() override { logger.disableDebugLogging(); }

  // The scope check always agrees here, so only the token and the duration decide whether a
  // session opens. It returns once the enable has finished.
  void enable(Time tokenExpiry, std::chrono::milliseconds duration) {
    test::waitFor(logger.enableFromToken(tokenExpiringAt(tokenExpiry), duration, [] { return true; }));
  }

  // The order of these members matters: file is made from dir, and logger uses clock and file, so
  // logger must be built last and destroyed first.
  test::TempDir dir;
  test::FakeClock clock;
  std::filesystem::path file = dir.file("logs/debug.log.enc");
  // The folder is made only when the logger asks with create set; otherwise the callback just
  // names the path.
  SecureLogger logger{clock, [this](bool create) -> std::optional<std::filesystem::path> {
                        if (create) std::filesystem::create_directories(file.parent_path());
                        return file;
                      }};
};

TEST_F(SecureLoggerTest, AGrantSealsEveryLineUntilTheTokenExpiresThenTheFlagGoesOffAndNothingIsWritten) {
  std::vector<bool> flags;
  // Collects the flag's changes. The later comparison with {true, false} also shows that
  // subscribing does not deliver the initial value. The subscription must stay in scope for the
  // whole test.
  Subscription follow = logger.debugModeFlag().subscribe([&](bool on) { flags.push_back(on); });
  // The panel gives an hour; the token runs out in ten minutes, which bounds the session.
  enable(clock.now() + 10min, 3600s);
  ASSERT_TRUE(logger.active());
  EXPECT_EQ(logger.sessionType(), DebugLogSessionType::airportTwoFactor);
  ASSERT_TRUE(logger.expiresAt());
  // Two bounds rather than an exact time, because the token holds whole seconds: the end falls up
  // to a second short of ten minutes. The requested 3600 s would break the upper bound.
  EXPECT_LE(*logger.expiresAt(), clock.now() + 10min);
  EXPECT_GT(*logger.expiresAt(), clock.now() + 9min);

  appLog("[Probe] a line only the session key opens");
  const std::string tail = test::waitFor(logger.readAppLogTail());
  EXPECT_NE(tail.find("Encrypted debug logging enabled until "), std::string::npos) << tail;
  EXPECT_NE(tail.find("[Probe] a line only the session key opens"), std::string::npos) << tail;
  // The tail read above proved that the line reached the log, so its absence from the raw bytes
  // means that it is stored sealed. The last field of the token must not appear there either.
  const std::string stored = fileText(file);
  EXPECT_EQ(stored.find("Probe"), std::string::npos);
  EXPECT_EQ(stored.find("deadbeefcafe"), std::string::npos);

  // Nothing calls disableDebugLogging() here: reaching the expiry must by itself end the logger's
  // session and the one that DebugLogSession reports.
  clock.advance(10min);
  EXPECT_FALSE(logger.active());
  EXPECT_FALSE(DebugLogSession::active());
  EXPECT_FALSE(logger.debugToken());
  EXPECT_EQ(flags, (std::vector<bool>{true, false}));
  // Measured after the session ended, so any growth could come only from the line logged next.
  const auto size = std::filesystem::file_size(file);
  appLog("[Probe] after the session");
  EXPECT_EQ(std::filesystem::file_size(file), size);
  EXPECT_EQ(test::waitFor(logger.readAppLogTail()), "");
}

TEST_F(SecureLoggerTest, RefusedGrantsOpenNoSession) {
  const Time now = clock.now();
  // Each row breaks one rule and satisfies the others: the 0 ms row has an hour left on its token,
  // and the expired rows ask for a positive 60 s. "0.ab.cd" is well formed with expiry 0, so it
  // fails as expired and not as invalid.
  const struct {
    std::string token;
    std::chrono::milliseconds duration;
    const char* error;  // the message, or none when the grant is only ignored
    bool stateError;
  } cases[] = {
      {"not-a-token", 60s, "debug_token is invalid", false},
      {tokenExpiringAt(now + 1h), 0ms, "debug logging duration must be positive", false},
      {tokenExpiringAt(now - 1s), 60s, "debug token expired", true},
      {"0.ab.cd", 60s, "debug token expired", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    // The two catch blocks check the exception type against stateError as well as the message. A
    // grant that returns normally reaches ADD_FAILURE, which lets the remaining rows run.
    try {
      test::waitFor(logger.enableFromToken(c.token, c.duration, [] { return true; }));
      ADD_FAILURE() << "no error";
    } catch (const StateError& e) {
      EXPECT_TRUE(c.stateError);
      EXPECT_EQ(e.message(), c.error);
    } catch (const ArgumentError& e) {
      EXPECT_FALSE(c.stateError);
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_FALSE(logger.active());
    EXPECT_FALSE(logger.enablePending());
  }
  // A scope that moved (or cannot be checked) leaves everything locked without an error.
  for (SecureLogger::ScopeCheck check : {SecureLogger::ScopeCheck([] { return false; }),
                                         SecureLogger::ScopeCheck([]() -> bool { throw StateError("no scope"); })}) {
    // The token and duration are good, so only the scope check can refuse. An exception that it
    // throws must not come out of waitFor, or the test would fail here.
    test::waitFor(logger.enableFromToken(tokenExpiringAt(now + 1h), 60s, check));
    EXPECT_FALSE(logger.active());
    EXPECT_FALSE(logger.debugModeFlag().value());
  }
}

TEST_F(SecureLoggerTest, ALoginChangeCancelsAnEnableInFlightAndEndsAnActiveSession) {
  // The enable waits for its file work; the account changes meanwhile.
  QCoro::Task<void> enabling = logger.enableFromToken(tokenExpiringAt(clock.now() + 1h), 600s, [] { return true; });
  // A QCoro task starts running when it is called, so the enable is already pending before
  // anything waits for it.
  EXPECT_TRUE(logger.enablePending());
  logger.endForLoginChange();
  EXPECT_FALSE(logger.enablePending());
  // The cancelled task is still run to its end: it must finish without an error and must not open
  // a session late.
  test::waitFor(std::move(enabling));
  EXPECT_FALSE(logger.active());
  EXPECT_FALSE(logger.debugModeFlag().value());

  enable(clock.now() + 1h, 600s);
  ASSERT_TRUE(logger.active());
  const auto epoch = logger.sessionEpoch();
  // Puts text in place so that the check for an empty value below proves it was cleared.
  logger.logText().set("Log file: x\n\nshown");
  logger.endForLoginChange();
  EXPECT_FALSE(logger.active());
  EXPECT_FALSE(DebugLogSession::active());
  EXPECT_FALSE(logger.debugModeFlag().value());
  EXPECT_EQ(logger.sessionEpoch(), epoch + 1);
  EXPECT_EQ(logger.logText().value(), "");
  EXPECT_FALSE(logger.expiresAt());
}

TEST_F(SecureLoggerTest, ANewSessionStartsOnAnEmptyFileAndTheTailKeepsOnlyWholeNewestLines) {
  enable(clock.now() + 1h, 600s);
  appLog("[Probe] from the first session");
  logger.disableDebugLogging();
  enable(clock.now() + 1h, 600s);
  EXPECT_EQ(test::waitFor(logger.readAppLogTail()).find("first session"), std::string::npos);

  // Well past the 192 KiB read: only whole lines of the newest part come back, the last one last.
  const std::string filler(150, 'x');
  // 2000 lines with 150 filler characters each are over 300,000 bytes, more than the 196,608 of a
  // 192 KiB read, so the oldest lines must fall outside it.
  for (int i = 0; i < 2000; ++i) appLog("[Probe] line " + std::to_string(i) + " " + filler);
  ASSERT_GT(std::filesystem::file_size(file), SecureLogger::kAppLogTailBytes);
  const std::string tail = test::waitFor(logger.readAppLogTail());
  const std::vector<std::string_view> lines = splitView(tail, '\n');
  ASSERT_GT(lines.size(), 100u);
  EXPECT_LT(lines.size(), 2000u);
  // A read that starts inside the file can cut its first line. Requiring the prefix on each line
  // shows that no cut piece is returned.
  for (std::string_view line : lines) EXPECT_NE(line.find("[Probe] line "), std::string::npos) << line;
  EXPECT_NE(lines.back().find("[Probe] line 1999 "), std::string::npos);
}

}  // namespace
}  // namespace kq
