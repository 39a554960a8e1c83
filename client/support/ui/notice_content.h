#pragma once
// A notice's content, rendered by its kind: plain selectable text, markdown or HTML on a text
// browser that follows no link itself and loads nothing but the operator's https images. A link tap
// goes to `openNoticeLink`; an image is fetched once through the fetch seam and shown when it
// arrives. Style sheets, other resources and images from other hosts are never asked for.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QtCore/QByteArray>
#include <QtGui/QColor>
#include <QtWidgets/QTextBrowser>
#include <qcoro/qcorotask.h>

#include "client/support/notice_sanitizer.h"

namespace kq {

class UrlLauncher;

class NoticeContent : public QTextBrowser {
 public:
  // The bytes of an allowed image, or nothing (the fetch keeps to its own size and redirect limits).
  using ImageFetch = std::function<QCoro::Task<std::optional<QByteArray>>(std::string url)>;

  struct Style {
    int fontPixels = 14;
    QColor textColor;
    QColor linkColor;
    bool dark = false;
  };

  NoticeContent(std::string text, Style style, UrlLauncher& launcher, ImageFetch fetch,
                const NoticeImageHosts& hosts = NoticeImageHosts::build(), QWidget* parent = nullptr);
  ~NoticeContent() override;

  RichContentType kind() const { return kind_; }
  QSize sizeHint() const override;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;

 private:
  void render();
  void fetchImage(const std::string& url);

  std::string text_;
  Style style_;
  RichContentType kind_;
  UrlLauncher& launcher_;
  ImageFetch fetch_;
  const NoticeImageHosts& hosts_;
  std::map<std::string, QByteArray> images_;
  std::set<std::string> asked_;
  std::shared_ptr<bool> alive_;
};

}  // namespace kq
