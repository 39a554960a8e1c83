/*
 * Turns a notice's text into a styled document and decides what it may load and where its links
 * go. The kind is detected once, at construction, and `render` feeds the text to the matching
 * setter. While laying out, the document asks `loadResource` for images; one from an allowed host
 * that is not stored yet starts a fetch and stays empty for the moment. When its bytes arrive they
 * are stored and the whole text is rendered again, which this time finds them. Fetches can outlast
 * the widget, so they share a flag that the destructor clears.
 */
#include "client/support/ui/notice_content.h"

#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QImage>
#include <QtGui/QTextDocument>

#include "client/foundation/async/detached.h"
#include "client/foundation/platform/url_launcher.h"
#include "client/support/notice_link.h"

namespace kq {

namespace {

// The alpha is written as a fraction with three decimals: 0x15 is 21 of 255 and becomes 0.082.
QString rgba(const QColor& color) {
  return QStringLiteral("rgba(%1,%2,%3,%4)")
      .arg(color.red())
      .arg(color.green())
      .arg(color.blue())
      .arg(QString::number(color.alphaF(), 'f', 3));
}

// The fixed style set over the base style: heading sizes, link colour, code and rule colours from
// the theme.
QString noticeStyleSheet(const NoticeContent::Style& style) {
  // Nearly transparent white on dark and black on light, so the shades adapt to whatever
  // background lies beneath.
  const QColor code = style.dark ? QColor(255, 255, 255, 0x15) : QColor(0, 0, 0, 0x10);
  const QColor rule = style.dark ? QColor(255, 255, 255, 0x30) : QColor(0, 0, 0, 0x20);
  // The arguments fill the lowest remaining number in turn, so their order must follow the
  // numbering. %3 appears twice, and both places get the link colour.
  return QStringLiteral(
             "body { font-size: %1px; color: %2; }"
             "h1 { font-size: 24px; font-weight: bold; } h2 { font-size: 20px; font-weight: bold; }"
             "h3 { font-size: 18px; font-weight: bold; } h4 { font-size: 16px; font-weight: bold; }"
             "h5 { font-size: 14px; font-weight: bold; } h6 { font-size: 12px; font-weight: bold; }"
             "a { color: %3; text-decoration: none; }"
             "code, pre { font-family: Consolas; background-color: %4; }"
             "blockquote { border-left: 3px solid %3; }"
             "table, td, th, hr { border: 1px solid %5; } th { font-weight: bold; }"
             "p, li { margin-top: 2px; margin-bottom: 2px; }")
      .arg(style.fontPixels)
      .arg(style.textColor.isValid() ? style.textColor.name() : QStringLiteral("inherit"))
      .arg(style.linkColor.name(), rgba(code), rgba(rule));
}

}  // namespace

NoticeContent::NoticeContent(std::string text, Style style, UrlLauncher& launcher, ImageFetch fetch,
                             const NoticeImageHosts& hosts, QWidget* parent)
    : QTextBrowser(parent),
      text_(std::move(text)),
      style_(std::move(style)),
      kind_(detectNoticeContentKind(text_)),
      launcher_(launcher),
      fetch_(std::move(fetch)),
      hosts_(hosts),
      alive_(std::make_shared<bool>(true)) {
  // The browser follows nothing itself: every tap goes through the link rule.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTextInteractionFlags(kind_ == RichContentType::plainText
                              ? Qt::TextSelectableByMouse
                              : Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  // The link and the launcher are passed as parameters, which live in the coroutine's frame;
  // captures would vanish with the temporary lambda. The launcher is a reference and must outlive
  // the task.
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    spawnDetached([](std::string link, UrlLauncher& launcher) -> QCoro::Task<void> {
      co_await openNoticeLink(std::move(link), launcher);
    }(url.toString().toStdString(), launcher_), "[Notice] link");
  });
  // Comes last because rendering can already call `loadResource`, which needs the hosts, the fetch
  // and the flag in place.
  render();
}

NoticeContent::~NoticeContent() { *alive_ = false; }

void NoticeContent::render() {
  // Set before the text, since a default style sheet affects only HTML that is set afterwards.
  document()->setDefaultStyleSheet(noticeStyleSheet(style_));
  QFont base = font();
  base.setPixelSize(style_.fontPixels);
  document()->setDefaultFont(base);
  const auto text = QString::fromStdString(text_);
  switch (kind_) {
    case RichContentType::plainText: setPlainText(text); break;
    case RichContentType::markdown: setMarkdown(text); break;
    case RichContentType::html: setHtml(text); break;
  }
  updateGeometry();
}

// An empty notice takes no room. Otherwise the height follows the document: 40.6 is cut to 40 and
// the 2 extra pixels make 42, which more than covers the lost fraction.
QSize NoticeContent::sizeHint() const {
  if (text_.empty()) return {0, 0};
  return {QTextBrowser::sizeHint().width(), static_cast<int>(document()->size().height()) + 2};
}

QVariant NoticeContent::loadResource(int type, const QUrl& name) {
  // Only images, only the operator's https hosts; style sheets and everything else stay unloaded.
  if (type != QTextDocument::ImageResource) return {};
  const auto url = name.toString().toStdString();
  if (!isAllowedNoticeImage(url, hosts_)) return {};
  if (const auto it = images_.find(url); it != images_.end()) {
    QImage image;
    // Stored bytes that do not decode give nothing, and no second fetch is started for them.
    if (image.loadFromData(it->second)) return image;
    return {};
  }
  fetchImage(url);
  return {};
}

void NoticeContent::fetchImage(const std::string& url) {
  // `insert` reports false for an address already asked for, so two tags with the same image cause
  // one fetch, and a failed one is not repeated at the next render.
  if (!fetch_ || !asked_.insert(url).second) return;
  spawnDetached([](NoticeContent* self, std::shared_ptr<bool> alive, ImageFetch fetch,
                   std::string url) -> QCoro::Task<void> {
    auto bytes = co_await fetch(url);
    if (!*alive || !bytes) co_return;
    self->images_[url] = std::move(*bytes);
    // Rendered again, after the layout that asked, so the document picks up the image it now has.
    QTimer::singleShot(0, self, [self] { self->render(); });
  }(this, alive_, fetch_, url), "[Notice] image");
}

}  // namespace kq
