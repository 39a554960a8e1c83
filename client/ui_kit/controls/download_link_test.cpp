/*
 * Covers the link rules on a fixed host list, then the whole opening path with a fake opener in
 * place of the platform. The second test records the URLs the opener receives and reads the notice
 * left on screen. It takes its link from the build's own host list, because openDownloadLink
 * accepts no list from its caller.
 */
#include "client/ui_kit/controls/download_link.h"

#include <gtest/gtest.h>

#include <QtCore/QLocale>

#include <QtWidgets/QLabel>
#include <QtWidgets/QWidget>

#include "client/foundation/ui/app_toast.h"
#include "client/foundation/platform/platform_profile.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

const std::vector<std::string> kHosts = {"dl.example.com", "dl-tm.example.net"};

TEST(DownloadLink, OnlyExactHttpsLinksToAllowedHosts) {
  // Letter case in scheme and host makes no difference, and a written 443 counts as the default
  // port. The two evil hosts carry an allowed name at their end or start, so a suffix or prefix
  // match would let them pass.
  const struct {
    const char* link;
    bool allowed;
  } cases[] = {
      {"https://dl.example.com/app.exe", true},
      {"https://dl.example.com:443/app.exe", true},
      {"https://DL.EXAMPLE.COM/app.exe", true},
      {"HTTPS://dl-tm.example.net/app.exe", true},
      {"https://dl.example.com:8443/app.exe", false},
      {"http://dl.example.com/app.exe", false},
      {"https://user@dl.example.com/app.exe", false},
      {"https://user:pw@dl.example.com/app.exe", false},
      {" https://dl.example.com/app.exe", false},
      {"https://dl.example.com/a\tpp.exe", false},
      {"https://dl.example.com/a\x7Fpp.exe", false},
      {"https://evil-dl.example.com/app.exe", false},
      {"https://dl.example.com.evil.org/app.exe", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(checkDownloadLink(QString::fromLatin1(c.link), kHosts).has_value(), c.allowed) << c.link;
}

TEST(DownloadLink, OpensAllowedLinksAndTellsTheUserOtherwise) {
  // front() needs at least one host on the build's list.
  const std::string allowed = "https://" + PlatformProfile::instance().downloadHosts().front() + "/setup.exe";
  const struct {
    std::string link;
    bool opens;  // what the platform answers
    bool asked;
    const char* notice;
  } cases[] = {
      {allowed, true, true, nullptr},
      {allowed, false, true, "Could not open the download link."},
      {"http://example.com/setup.exe", true, false, "The download link is invalid."},
  };
  for (const auto& c : cases) {
    QWidget window;
    // The expected notices are the English ones.
    window.setLocale(QLocale(QStringLiteral("en_US")));
    window.show();
    std::vector<QUrl> asked;
    openDownloadLink(&window, QString::fromStdString(c.link), [&](const QUrl& url) {
      asked.push_back(url);
      return c.opens;
    });
    EXPECT_EQ(asked.size(), c.asked ? 1u : 0u) << c.link;
    QWidget* notice = currentAppToast();
    EXPECT_EQ(notice != nullptr, c.notice != nullptr) << c.link;
    if (notice && c.notice) {
      // Only the beginning is compared, since more text can follow the message.
      const QString text = notice->findChild<QLabel*>(QStringLiteral("app_notice_snackbar_text"))->text();
      EXPECT_TRUE(text.startsWith(QString::fromLatin1(c.notice))) << text.toStdString();
      // Removed so that the next case does not find this notice.
      delete notice;
    }
    test::drainEvents();
  }
}

}  // namespace
}  // namespace kq
