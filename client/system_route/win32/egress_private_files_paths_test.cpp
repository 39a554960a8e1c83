/*
 * Checks the path rules as pure text, with no file or folder touched. The first test covers which
 * inputs are accepted and their exact normal form; the second feeds paths already in that form to
 * the functions that depend on it.
 */
#include "client/system_route/win32/egress_private_files_paths.h"

#include <gtest/gtest.h>

namespace kq::win32 {
namespace {

TEST(EgressWindowsPathsTest, FullPathsNormaliseAndOthersAreRefused) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  };
  // The mixed-separator row shows the steps together: the doubled "/" and "." vanish, "x" is
  // removed by "..", and the trailing backslash goes.
  const Case cases[] = {
      {R"(C:\Users\me\AppData\Roaming\dravi-rt\transactional-egress\l.json)",
       R"(C:\Users\me\AppData\Roaming\dravi-rt\transactional-egress\l.json)"},
      {"c:/Users//me/./AppData\\x\\..\\y\\", R"(C:\Users\me\AppData\y)"},
      {R"(C:\..\..\a)", R"(C:\a)"},  // never above the root
      {R"(C:\)", R"(C:\)"},
      {R"(C:\a\..)", R"(C:\)"},
      {R"(\\server\share\dir\..\f.json)", R"(\\server\share\f.json)"},
      {R"(\\server\share)", R"(\\server\share\)"},
      {R"(\\?\C:\a)", std::nullopt},
      {R"(\\.\pipe\x)", std::nullopt},
      {R"(\\server)", std::nullopt},
      {R"(C:relative)", std::nullopt},
      {R"(relative\file)", std::nullopt},
      {R"(\rooted-without-drive)", std::nullopt},
      {"", std::nullopt},
  };
  // The input is printed on a mismatch, since the rows share one line.
  for (const Case& c : cases) EXPECT_EQ(normalisedWindowsPath(c.in), c.out) << c.in;
}

TEST(EgressWindowsPathsTest, ParentsNamesAndChainsStopAtTheRoot) {
  EXPECT_EQ(windowsParentPath(R"(C:\a\b\l.json)"), R"(C:\a\b)");
  EXPECT_EQ(windowsParentPath(R"(C:\a)"), R"(C:\)");
  EXPECT_EQ(windowsParentPath(R"(C:\)"), R"(C:\)");
  // Server and share form one root, so the walk upwards stops there and doesn't reach "\\s".
  EXPECT_EQ(windowsParentPath(R"(\\s\sh\a)"), R"(\\s\sh\)");
  EXPECT_EQ(windowsParentPath(R"(\\s\sh\)"), R"(\\s\sh\)");
  EXPECT_EQ(windowsFileName(R"(C:\a\l.json)"), "l.json");
  EXPECT_EQ(windowsFileName(R"(C:\)"), "");
  EXPECT_EQ(windowsFileName(R"(\\s\sh\)"), "");
  EXPECT_EQ(windowsPathChain(R"(C:\a\b)"), (std::vector<std::string>{R"(C:\)", R"(C:\a)", R"(C:\a\b)"}));
  EXPECT_EQ(windowsPathChain(R"(\\s\sh\d)"), (std::vector<std::string>{R"(\\s\sh\)", R"(\\s\sh\d)"}));
  EXPECT_EQ(windowsPathChain(R"(C:\)"), std::vector<std::string>{R"(C:\)"});
}

}  // namespace
}  // namespace kq::win32
