// What list screens share: rows that enter one after another, names cut to their lines,
// and the text field that follows its focus.
#include <gtest/gtest.h>

#include <QtGui/QFocusEvent>
#include <QtGui/QKeyEvent>
#include <QtGui/QTextLayout>
#include <QtWidgets/QApplication>
#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/focus_tracking_text_field.h"
#include "client/ui_kit/controls/motion_preference.h"
#include "client/ui_kit/controls/staggered_entrance.h"
#include "tools/test_support/fake_clock.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using namespace std::chrono_literals;

// The cast is unchecked, so it holds only while the entrance's graphics effect is a
// QGraphicsOpacityEffect.
qreal entranceOpacityOf(const StaggeredEntrance& entrance) {
  return static_cast<QGraphicsOpacityEffect*>(entrance.graphicsEffect())->opacity();
}

TEST(StaggeredEntrance, RowsWaitTheirTurnThenEnter) {
  // Each place adds 30 ms up to index 7, whose delay is 210 ms; 8, 10 and the negative index
  // expect no delay at all.
  const struct {
    int index;
    std::chrono::milliseconds delay;
  } rows[] = {{0, 0ms}, {1, 30ms}, {3, 90ms}, {7, 210ms}, {8, 0ms}, {10, 0ms}, {-1, 0ms}};
  for (const auto& r : rows) EXPECT_EQ(StaggeredEntrance::staggerDelay(r.index), r.delay) << r.index;

  // Declared before the list, so it is destroyed after it and outlives whatever the list still
  // owns.
  test::FakeClock clock;
  QWidget list;
  auto* row = new QLabel(QStringLiteral("hello"));
  auto* entrance = new StaggeredEntrance(row, StaggeredEntrance::staggerDelay(3), 300ms, &list, clock);
  entrance->setGeometry(0, 0, 200, 40);
  list.show();
  EXPECT_EQ(entranceOpacityOf(*entrance), 0);
  EXPECT_EQ(row->y(), 4) << "a tenth of its height below its place";
  // 89 ms is one short of the 90 ms that index 3 gives; the next millisecond lands exactly on the
  // delay, which must already count as its end.
  clock.advance(89ms);
  EXPECT_FALSE(entrance->started());
  clock.advance(1ms);
  EXPECT_TRUE(entrance->started());
}

TEST(StaggeredEntrance, WithAnimationsOffTheRowIsInPlaceWhenItsDelayEnds) {
  // The preference is shared by the whole process, so it is put back further down. The checks
  // between are EXPECTs, which do not leave the test on failure, so the reset is still reached.
  MotionPreference::instance().setReduced(true);
  test::FakeClock clock;
  QWidget list;
  auto* row = new QLabel(QStringLiteral("hello"));
  auto* entrance = new StaggeredEntrance(row, 30ms, 300ms, &list, clock);
  entrance->setGeometry(0, 0, 200, 40);
  list.show();
  clock.advance(29ms);
  EXPECT_EQ(entrance->progress(), 0);
  // 29 + 1 reaches the 30 ms delay, and progress goes from 0 to 1 in that step: the 300 ms
  // duration takes no time, but the delay still does.
  clock.advance(1ms);
  EXPECT_EQ(entrance->progress(), 1);
  EXPECT_EQ(entranceOpacityOf(*entrance), 1);
  EXPECT_EQ(row->geometry(), QRect(0, 0, 200, 40));
  MotionPreference::instance().setReduced(false);

  // A row that goes before its turn leaves no timer behind.
  auto* gone = new StaggeredEntrance(new QLabel(QStringLiteral("x")), 90ms, 300ms, &list, clock);
  // Exactly one timer means that the finished entrance above holds none; the one counted belongs
  // to the new row.
  EXPECT_EQ(clock.pendingTimers(), 1u);
  delete gone;
  EXPECT_EQ(clock.pendingTimers(), 0u);
  // Goes past the deleted row's 90 ms, so a timer still aimed at it would fire here.
  clock.advance(100ms);
}

TEST(PlainTextLabel, LongAndBidiNamesKeepToTheirLines) {
  // A run with no place to break, a right-to-left name with a direction override inside it, and a
  // name that fits and must stay uncut.
  const QString names[] = {QString(1000, u'W'), QStringLiteral("\u05E9\u05DC\u05D5\u05DD \u202Eevil\u202C ") + QString(300, u'x'),
                           QStringLiteral("short")};
  for (const QString& name : names) {
    QWidget host;
    auto* column = new QVBoxLayout(&host);
    auto* label = new PlainTextLabel(name, 2);
    column->addWidget(label);
    host.resize(240, 200);
    host.show();
    // The label's width comes from the column's layout, so pending events are handled before
    // anything is measured.
    test::drainEvents();
    EXPECT_LE(label->width(), 240);
    EXPECT_LE(label->heightForWidth(label->width()), 2 * label->fontMetrics().lineSpacing());
    // The text shown lays out in at most two lines of the label's width.
    QTextLayout layout(QString(label->text()).replace(u'\n', QChar::LineSeparator), label->font());
    QTextOption wrap;
    // The same wrap mode that elideToLines uses, so both break a long run at the same width.
    wrap.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(wrap);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width must be set before the next createLine, which starts where this line ends.
      line.setLineWidth(label->contentsRect().width());
      ++lines;
    }
    layout.endLayout();
    EXPECT_LE(lines, 2) << name.size();
    EXPECT_EQ(label->elided(), name != QStringLiteral("short")) << name.size();
    EXPECT_EQ(label->fullText(), name);
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
}

TEST(FocusTrackingTextField, FollowsItsFocusAndLetsKeysThrough) {
  // Declared before the window, because the field's callback writes to it by reference and the
  // field lives as long as the window.
  std::vector<bool> changes;
  QWidget window;
  auto* column = new QVBoxLayout(&window);
  auto* field = new FocusTrackingTextField({}, [&](bool focused) { changes.push_back(focused); });
  auto* other = new QLineEdit();
  column->addWidget(field);
  column->addWidget(other);
  window.show();
  // Qt gives keyboard focus only inside the active window; without this, setFocus would merely
  // note which widget is to get it later.
  QApplication::setActiveWindow(&window);
  field->setFocus(Qt::TabFocusReason);
  test::drainEvents();
  EXPECT_TRUE(field->property("focused").toBool());
  QKeyEvent key(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, QStringLiteral("a"));
  // sendEvent delivers before it returns, so the text can be read on the next line.
  QApplication::sendEvent(field, &key);
  EXPECT_EQ(field->text(), QStringLiteral("a"));
  other->setFocus(Qt::TabFocusReason);
  test::drainEvents();
  EXPECT_FALSE(field->property("focused").toBool());
  // Comparing the whole list also catches a repeated call, not just a wrong last state.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace kq
