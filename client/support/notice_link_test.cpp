/*
 * Runs openNoticeLink over accepted and refused links, with a launcher that records each URL
 * instead of opening it.
 */
#include "client/support/notice_link.h"

#include <gtest/gtest.h>

#include "client/foundation/platform/url_launcher.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

class RecordingLauncher : public UrlLauncher {
 public:
  std::vector<std::string> opened;
  QCoro::Task<bool> openExternal(std::string url) override {
    opened.push_back(url);
    co_return true;
  }
  QCoro::Task<bool> openDefault(std::string url) override {
    opened.push_back("default:" + url);
    co_return true;
  }
};

// The upper-case HTTP row relies on the scheme being compared in lower case, and "/help" is
// refused because it has no scheme.
TEST(NoticeLink, OnlyWebAndMailLinksOpenExternally) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://operator.test/a", true}, {"HTTP://operator.test", true}, {"mailto:help@operator.test", true},
      {"", false},                       {"/help", false},               {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},     {"ftp://operator.test", false}, {"http://exa mple.test", false},
  };
  for (const auto& [link, opens] : cases) {
    // A new launcher for each link keeps the count at zero or one.
    RecordingLauncher launcher;
    EXPECT_EQ(test::waitFor(openNoticeLink(link, launcher)), opens) << link;
    EXPECT_EQ(launcher.opened.size(), opens ? 1u : 0u) << link;
  }
}

}  // namespace
}  // namespace kq
