/*
 * Builds real Qt widgets and checks them from outside: children are looked up, buttons are
 * clicked, and results are read back from the clipboard or a counter. The tests share the
 * process-wide clipboard and default locale, so a clipboard check comes straight after its click,
 * and the locale is put back at the end of the test that changes it.
 */
#include "client/foundation/ui/error_panel.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/foundation/classify/present_error.h"
#include "client/foundation/classify/request_ids.h"
#include "client/foundation/ui/diagnostic_code_line.h"

namespace kq {
namespace {

TEST(ErrorPanel, CopyButtonOnlyForAMessageWithADiagnosticCode) {
  UserVisibleError error;
  error.message = "Load failed";
  error.traceId = newTraceId();
  error.code = "KQ-C901";
  error.rid = composeRequestId(newOperationId());
  registerUserVisibleError(error);
  const QString withCode = QString::fromStdString(error.message + "\n" + error.diagnosticLine(false));

  int retries = 0;
  const struct {
    QString message;
    bool copyShown;
  } cases[] = {{withCode, true}, {QStringLiteral("Load failed"), false}};
  for (const auto& c : cases) {
    // No parent is given, so the unique_ptr owns the panel, and each case starts without the last
    // one's buttons.
    std::unique_ptr<ErrorPanel> panel(
        ErrorPanel::general(c.message, QStringLiteral("Retry"), [&] { ++retries; }, QStringLiteral("nodes_retry")));
    auto* copy = panel->findChild<QPushButton*>(QStringLiteral("page_error_copy_diagnostic_code"));
    EXPECT_EQ(copy != nullptr, c.copyShown) << c.message.toStdString();
    // EXPECT_EQ lets the test go on after a mismatch, so the pointer is still tested before the
    // click.
    if (copy) {
      copy->click();
      EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), *mappedErrorText(c.message.toStdString()));
    }
    auto* retry = panel->findChild<QPushButton*>(QStringLiteral("nodes_retry"));
    ASSERT_NE(retry, nullptr);
    EXPECT_GE(retry->minimumHeight(), 48);
    retry->click();
  }
  // One click in each of two cases takes the counter from 0 to 2, so a click runs the action once.
  EXPECT_EQ(retries, 2);

  // This message does carry a code, so the missing copy button comes from the kind of panel.
  std::unique_ptr<ErrorPanel> notices(ErrorPanel::announcements(withCode, QStringLiteral("Refresh"), {}));
  EXPECT_NE(notices->findChild<QPushButton*>(QStringLiteral("announcement_refresh_button")), nullptr);
  EXPECT_EQ(notices->findChild<QPushButton*>(QStringLiteral("page_error_copy_diagnostic_code")), nullptr);
}

TEST(ErrorPanel, AWrappedMessageAndItsIconAreShownWholeAtEveryWidth) {
  const QString message = QStringLiteral("The request timed out, please try again\nDiagnostic code: KQ-C000 \u00b7 "
                                         "8cbac-a906b-3ad71f (request not sent)");
  for (const int width : {360, 599, 600, 900}) {
    SCOPED_TRACE(width);
    std::unique_ptr<ErrorPanel> panel(ErrorPanel::general(message, QStringLiteral("Retry"), [] {}, QStringLiteral("retry")));
    panel->resize(width, 900);
    panel->show();
    // Runs the pending layout work; the sizes read below are not settled before it.
    QCoreApplication::processEvents();
    auto* text = panel->findChild<QLabel*>(QStringLiteral("page_error_message"));
    ASSERT_NE(text, nullptr);
    EXPECT_LE(text->width(), 420);
    // heightForWidth is the height the wrapped text needs at the width it got; a shorter label
    // would cut off lines.
    EXPECT_GE(text->height(), text->heightForWidth(text->width()));
    for (QLabel* label : panel->findChildren<QLabel*>()) {
      if (label->pixmap().isNull()) continue;
      // Widget heights are in logical pixels, so the pixmap's must be too: 96 device pixels at
      // ratio 2 count as 48.
      EXPECT_GE(label->height(), label->pixmap().deviceIndependentSize().height());  // the icon
    }
  }
}

TEST(DiagnosticCodeLine, UnknownTraceIdReadsAsALocalRequestAndCopiesCodeAndTrace) {
  const std::string traceId = newTraceId();
  DiagnosticCodeLine line(traceId, false);
  const std::string text = line.lineText().toStdString();
  // rfind with position 0 can match only at the start, so this is a prefix test; the two escaped
  // bytes are the middle dot in UTF-8.
  EXPECT_EQ(text.rfind("Diagnostic code: KQ-C000 \xC2\xB7 ", 0), 0u) << text;
  EXPECT_NE(text.find("(request not sent)"), std::string::npos) << text;
  auto* copy = line.findChild<QPushButton*>(QStringLiteral("diagnostic_code_copy"));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->text(), QStringLiteral("Copy diagnostic code"));
  copy->click();
  const std::string copied = QGuiApplication::clipboard()->text().toStdString();
  EXPECT_EQ(copied.rfind("KQ-C000 \xC2\xB7 ", 0), 0u) << copied;
  EXPECT_NE(copied.find("\n"), std::string::npos) << "code line, then the trace id";
  EXPECT_NE(copied.find(traceId), std::string::npos);
  EXPECT_TRUE(line.copied());
  EXPECT_EQ(copy->text(), QStringLiteral("Copied"));

  DiagnosticCodeLine chinese(traceId, true);
  EXPECT_EQ(chinese.findChild<QPushButton*>(QStringLiteral("diagnostic_code_copy"))->text(), QStringLiteral("复制诊断码"));
}

// A panel built before it is placed speaks the app's language, not English.
TEST(ErrorPanel, CopyLabelFollowsTheParentElseTheAppLanguage) {
  const QString withCode = QString::fromStdString(appendDiagnosticCode("Load failed", "ui-page", "Diagnostic code"));
  // Holds the default locale from before the change, so it must be built first.
  const QLocale before;
  QLocale::setDefault(QLocale(QStringLiteral("zh_CN")));
  QWidget english;
  english.setLocale(QLocale(QStringLiteral("en_US")));
  const struct {
    QWidget* parent;
    const char* label;
  } cases[] = {{nullptr, "复制诊断码"}, {&english, "Copy diagnostic code"}};
  for (const auto& c : cases) {
    ErrorPanel* panel = ErrorPanel::general(withCode, QStringLiteral("Retry"), {}, QStringLiteral("retry"), c.parent);
    auto* copy = panel->findChild<QPushButton*>(QStringLiteral("page_error_copy_diagnostic_code"));
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->text().toStdString(), c.label);
    // In the second case the panel is a child of a widget on the stack; deleting it here also
    // takes it off that parent's list, so it is not deleted twice.
    delete panel;
  }
  QLocale::setDefault(before);
}

TEST(NoticeText, MarkupIsShownAsWritten) {
  // QLabel's default AutoText would take the h1 tag for rich text and hide it, hence the check for
  // PlainText.
  const QString markup = QStringLiteral("<h1>502 Bad Gateway</h1>\nDiagnostic code: KQ-C901");
  std::unique_ptr<ErrorPanel> panel(ErrorPanel::general(markup, QStringLiteral("Retry"), {}, QStringLiteral("retry")));
  const std::string traceId = newTraceId();
  DiagnosticCodeLine line(traceId, false);
  const struct {
    const char* name;
    QLabel* label;
  } cases[] = {
      {"panel message", panel->findChild<QLabel*>(QStringLiteral("page_error_message"))},
      {"diagnostic line", line.findChild<QLabel*>(QStringLiteral("diagnostic_code_line"))},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.label, nullptr) << c.name;
    EXPECT_EQ(c.label->textFormat(), Qt::PlainText) << c.name;
  }
}

}  // namespace
}  // namespace kq
