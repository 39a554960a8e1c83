#include "client/ui_kit/controls/directional_line_edit.h"

#include <gtest/gtest.h>

#include "client/ui_kit/controls/app_text_input.h"
#include "client/ui_kit/testing/text_start.h"

namespace kq {
namespace {

// Hints and typed texts of each script start on the layout's leading side, also after the
// window turns its direction, in the bare field and in the app's text input built on it.
TEST(DirectionalLineEdit, PlaceholderAndTextStartOnTheLeadingSide) {
  const struct {
    QString placeholder;
    QString text;
  } cases[] = {
      {QStringLiteral("搜索 host…"), QString()},
      {QStringLiteral("https://rules.example.com/proxy.list"), QString()},
      {QStringLiteral("بحث"), QString()},
      {QStringLiteral("搜索 host…"), QStringLiteral("example.com")},
      {QStringLiteral("搜索 host…"), QStringLiteral("مثال")},
  };
  for (const bool appInput : {false, true}) {
    for (const auto& c : cases) {
      QWidget window;
      window.setLayoutDirection(Qt::LeftToRight);
      QLineEdit* field = appInput ? static_cast<QLineEdit*>(new AppTextInput(AppTextInput::Options(), &window))
                                  : new DirectionalLineEdit(&window);
      field->setPlaceholderText(c.placeholder);
      field->setText(c.text);
      field->setGeometry(0, 0, 400, 48);
      for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft, Qt::LeftToRight}) {
        window.setLayoutDirection(direction);
        SCOPED_TRACE((appInput ? "app input " : "field ") + (c.text.isEmpty() ? c.placeholder : c.text).toStdString() +
                     (direction == Qt::RightToLeft ? " rtl" : " ltr"));
        ASSERT_EQ(field->layoutDirection(), direction);
        const auto [first, last] = test::lineEditTextColumns(field);
        EXPECT_TRUE(test::lineEditTextAtItsStart(field)) << first << ".." << last << " of " << field->width();
      }
    }
  }
}

}  // namespace
}  // namespace kq
