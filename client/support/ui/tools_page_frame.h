#pragma once
// The frame the tools page is drawn in: the window's background colour over the whole page, and
// the page's content built for a compact window (narrower than 760 logical pixels) or a wide one,
// built anew when the window crosses that width.
#include <functional>

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

class QVBoxLayout;

namespace kq {

class AppLocalizations;

class ToolsPageFrame : public QWidget {
 public:
  static constexpr int kCompactBelow = 760;
  using Content = std::function<QWidget*(bool compact, const AppLocalizations& texts, QWidget* parent)>;

  explicit ToolsPageFrame(Content content, QWidget* parent = nullptr);
  bool compact() const { return compact_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void follow();
  void build();

  Content content_;
  QVBoxLayout* layout_ = nullptr;
  QPointer<QWidget> shown_;
  QPointer<QWidget> window_;
  bool compact_ = false;
  bool built_ = false;
};

}  // namespace kq
