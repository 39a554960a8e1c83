/*
 * Covers the display names, the parsing of ver output, the profile's caching of the detected
 * build, and running a child process to its end. The first three are tables of cases walked in a
 * loop. The child process test starts /bin/sh and /bin/echo, so it needs a POSIX system.
 */
#include "client/foundation/platform/windows_build.h"

#include "client/foundation/platform/child_process.h"
#include "client/foundation/platform/platform_profile.h"
#include "client/foundation/errors/platform_exceptions.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(WindowsBuild, DisplayNames) {
  struct Case {
    WindowsBuild build;
    std::string name;
  };
  // Build 22000 is the first that counts as 11, and 19045 lies below it. 6.0 and 5.1 have no name
  // of their own and fall through to the plain numbers.
  for (const Case& c : {Case{{10, 0, 22631}, "Windows 11"}, Case{{10, 0, 22000}, "Windows 11"},
                        Case{{10, 0, 19045}, "Windows 10"}, Case{{6, 3, 9600}, "Windows 8.1"},
                        Case{{6, 2, 9200}, "Windows 8"}, Case{{6, 1, 7601}, "Windows 7"}, Case{{6, 0, 6002}, "Windows 6.0"},
                        Case{{5, 1, 2600}, "Windows 5.1"}}) {
    EXPECT_EQ(windowsVersionName(c.build), c.name) << c.build.text();
  }
  EXPECT_EQ((WindowsBuild{10, 0, 19045}).text(), "10.0.19045");
  EXPECT_TRUE((WindowsBuild{10, 0, 1}).isWindows10OrLater());
  EXPECT_FALSE((WindowsBuild{6, 3, 9600}).isWindows10OrLater());
}

TEST(WindowsBuild, VerOutput) {
  struct Case {
    std::string output;
    std::optional<WindowsBuild> build;
  };
  // Among the cases are a fourth number that is dropped, a label in another language, a stray
  // number before the version, a version of only two numbers, and one of eleven digits, over the
  // parser's limit of nine.
  for (const Case& c : {Case{"\r\nMicrosoft Windows [Version 10.0.19045.3803]\r\n", WindowsBuild{10, 0, 19045}},
                        Case{"Microsoft Windows [版本 10.0.22631.2861]", WindowsBuild{10, 0, 22631}},
                        Case{"Microsoft Windows XP [Version 5.1.2600]", WindowsBuild{5, 1, 2600}},
                        Case{"Windows 2 [Version 6.1.7601]", WindowsBuild{6, 1, 7601}},
                        Case{"Version 10.0", std::nullopt}, Case{"", std::nullopt},
                        Case{"[Version 99999999999.0.1]", std::nullopt}}) {
    EXPECT_EQ(parseWindowsVersion(c.output), c.build) << c.output;
  }
}

TEST(WindowsBuild, TheProfileDetectsOnceAndKeepsTheBuild) {
  struct Case {
    std::optional<WindowsBuild> detected;
    std::optional<std::string> name;
    bool before10;
  };
  // An undetected build has no name yet counts as before Windows 10, so the last case expects true
  // beside two empty optionals.
  for (const Case& c : {Case{WindowsBuild{10, 0, 22631}, "Windows 11", false},
                        Case{WindowsBuild{6, 1, 7601}, "Windows 7", true}, Case{std::nullopt, std::nullopt, true}}) {
    int detections = 0;
    // The injected detector counts its calls through a reference, and the counter starts afresh
    // for each case. The three questions below must together cost one detection, also when that
    // detection found nothing.
    PlatformProfile profile([&] {
      ++detections;
      return c.detected;
    });
    EXPECT_EQ(profile.osVersionName(), c.name);
    EXPECT_EQ(profile.isBeforeWindows10(), c.before10);
    EXPECT_EQ(profile.windowsBuild(), c.detected);
    EXPECT_EQ(detections, 1);
  }
#ifndef _WIN32
  EXPECT_FALSE(PlatformProfile::instance().windowsBuild().has_value());
#endif
}

TEST(ChildProcessSync, RunsToTheEndOrFailsToStart) {
  // A non-zero exit code is an ordinary result and does not throw, and the two output streams are
  // captured apart. Failing to start the program is what throws, as the last check shows.
  const ChildProcessResult done = runChildProcessSync("/bin/sh", {"-c", "printf out; printf err >&2; exit 3"});
  EXPECT_EQ(done.exitCode, 3);
  EXPECT_EQ(done.standardOutput, "out");
  EXPECT_EQ(done.standardError, "err");
  // Arguments are handed over as they are, never read by a shell.
  EXPECT_EQ(runChildProcessSync("/bin/echo", {"$HOME;", "x"}).standardOutput, "$HOME; x\n");
  EXPECT_THROW(runChildProcessSync("/nonexistent/program", {}), ProcessException);
}

}  // namespace
}  // namespace kq
