/*
 * Checks how a notice renders by kind, which images it asks for and which links it passes on. A
 * recording launcher and a recording fetch stand in for the outside world, so each test compares
 * their lists with what should have got through. Both are referred to by the views and are
 * therefore declared before them.
 */
#include "client/support/ui/notice_content.h"

#include <gtest/gtest.h>

#include <QtCore/QBuffer>
#include <QtGui/QImage>

#include "client/foundation/platform/url_launcher.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

// Lives at namespace scope because the views keep a reference to it.
const NoticeImageHosts kHosts{{"localhost"}};

class RecordingLauncher : public UrlLauncher {
 public:
  std::vector<std::string> opened;
  QCoro::Task<bool> openExternal(std::string url) override {
    opened.push_back(url);
    co_return true;
  }
  QCoro::Task<bool> openDefault(std::string url) override {
    opened.push_back(url);
    co_return true;
  }
};

// A real encoded image, since the view decodes the bytes before handing them to the document.
QByteArray png() {
  QImage image(4, 4, QImage::Format_ARGB32);
  image.fill(Qt::red);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

// The returned function writes to this object's `asked`, so the object must outlive the view using
// it.
struct Fetches {
  std::vector<std::string> asked;
  NoticeContent::ImageFetch fetch() {
    return [this](std::string url) -> QCoro::Task<std::optional<QByteArray>> {
      asked.push_back(url);
      co_return png();
    };
  }
};

// The double asterisks make the second text markdown and disappear from the result, while the
// `<br>` makes the third HTML.
TEST(NoticeContent, RendersByKind) {
  RecordingLauncher launcher;
  Fetches fetches;
  NoticeContent plain("Plain words", {}, launcher, fetches.fetch(), kHosts);
  NoticeContent markdown("We are **back**", {}, launcher, fetches.fetch(), kHosts);
  NoticeContent html("one<br>two", {}, launcher, fetches.fetch(), kHosts);
  NoticeContent empty("", {}, launcher, fetches.fetch(), kHosts);
  EXPECT_EQ(plain.kind(), RichContentType::plainText);
  EXPECT_EQ(plain.toPlainText().toStdString(), "Plain words");
  EXPECT_EQ(markdown.kind(), RichContentType::markdown);
  EXPECT_EQ(markdown.toPlainText().toStdString(), "We are back");
  EXPECT_EQ(html.kind(), RichContentType::html);
  EXPECT_EQ(empty.sizeHint(), QSize(0, 0));
}

TEST(NoticeContent, HostileMarkupLoadsNothing) {
  RecordingLauncher launcher;
  Fetches fetches;
  // Not sanitised on purpose: the view holds its own line.
  NoticeContent view(
      "<p>x</p><img src=\"https://evil.test/a.png\"><img src=\"http://localhost/a.png\">"
      "<link rel=\"stylesheet\" href=\"https://localhost/s.css\"><img src=\"file:///etc/hostname\">"
      "<img src=\"https://localhost.evil.test/a.png\">",
      {}, launcher, fetches.fetch(), kHosts);
  view.resize(400, 300);
  view.show();
  test::drainEvents();
  EXPECT_TRUE(fetches.asked.empty());
}

TEST(NoticeContent, AllowedImagesAreFetchedOnceAndShown) {
  RecordingLauncher launcher;
  Fetches fetches;
  const std::string url = "https://img.localhost/a.png";
  NoticeContent view("<p>x</p><img src=\"" + url + "\"><img src=\"" + url + "\">", {}, launcher, fetches.fetch(),
                     kHosts);
  view.resize(400, 300);
  view.show();
  test::drainEvents();
  // Both tags name the same address, and the render after the fetch asks for it again, yet one
  // request is recorded.
  EXPECT_EQ(fetches.asked, std::vector<std::string>{url});
  const auto image = view.document()->resource(QTextDocument::ImageResource, QUrl(QString::fromStdString(url)));
  EXPECT_FALSE(image.value<QImage>().isNull());
}

TEST(NoticeContent, LinkTapsFollowOnlyWebAndMailLinks) {
  RecordingLauncher launcher;
  Fetches fetches;
  NoticeContent view("<a href=\"https://localhost/a\">a</a>", {}, launcher, fetches.fetch(), kHosts);
  EXPECT_FALSE(view.openLinks());
  // Emitting the signal directly tests the link rule without having to hit a link on screen.
  Q_EMIT view.anchorClicked(QUrl(QStringLiteral("javascript:alert(1)")));
  Q_EMIT view.anchorClicked(QUrl(QStringLiteral("file:///etc/passwd")));
  Q_EMIT view.anchorClicked(QUrl(QStringLiteral("https://localhost/a")));
  test::drainEvents();
  EXPECT_EQ(launcher.opened, std::vector<std::string>{"https://localhost/a"});
}

}  // namespace
}  // namespace kq
