#pragma once
// A column of cards made as they come into view. A thousand cards with fitted labels take over a
// second to build, and a layout holding them all measures every one on each pass, so this column
// builds the first few at once and the rest as the scroll area shows them, and places the built
// ones itself: an unbuilt card takes the height of the last one built, and a new card moves only
// the built cards below it. Built cards stay, in index order on screen and in the tab order.
#include <functional>
#include <vector>

#include <QtWidgets/QWidget>

class QScrollArea;

namespace kq {

class LazyCardColumn : public QWidget {
 public:
  using Builder = std::function<QWidget*(int index, QWidget* parent)>;

  // `count` cards `spacing` apart inside `scroll`'s content, the first `eager` built at once.
  LazyCardColumn(int count, int spacing, int eager, Builder builder, QScrollArea* scroll, QWidget* parent);

  int builtCount() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void schedule();
  void buildVisible();
  void build(int index);
  void measure(int index);
  void place();
  int totalHeight() const;

  Builder build_;
  QScrollArea* scroll_;
  int spacing_;
  std::vector<QWidget*> cards_;
  std::vector<int> heights_;  // a built card's height at the current width
  int estimate_ = 96;         // an unbuilt card's
  int placedHeight_ = -1;
  bool pending_ = false;
};

}  // namespace kq
