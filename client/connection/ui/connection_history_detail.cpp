/*
 * Builds the detail view of one session and shows it in an app dialog. showConnectionHistoryDetail
 * hands the dialog a builder that owns a copy of the record; the builder calls
 * buildConnectionHistoryDetail, which stacks a header that stays in place over a scroll area with
 * the rows and text boxes. The export texts are made once per build, and the copy handlers keep
 * their own copies, since the handlers outlive the building function. The narrow flag decides
 * placement, sizes, corners and the frame's object name, on which the style sheet depends.
 */
#include "client/connection/ui/connection_history_detail.h"

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtGui/QClipboard>
#include <QtGui/QFontDatabase>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/connection/connection_history_texts.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/plain_text_label.h"
#include "client/ui_kit/controls/pressable_surface.h"
#include "client/ui_kit/controls/vertical_scroll.h"

namespace kq {
namespace {

// A string view need not end in a zero byte, so its length is passed along.
QString historyDetailText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The context gives both the notice's locale and its place on screen, so it must not be null.
void copyWithNotice(QWidget* context, const std::string& text) {
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  showAppToast(context, std::string(AppLocalizations::of(context->locale()).copiedToClipboard()), NoticeType::success);
}

QToolButton* iconButton(QWidget* parent, const char* key, Glyph glyph, const QString& tip) {
  auto* button = new QToolButton(parent);
  button->setObjectName(QString::fromLatin1(key));
  button->setIcon(glyphIcon(glyph, toQColor(AppPalette::of().textSecondary), 18));
  button->setIconSize(QSize(18, 18));
  button->setFixedSize(40, 40);
  button->setAutoRaise(true);
  button->setToolTip(tip);
  // The button shows only an icon, so the tip is also the name that screen readers get.
  button->setAccessibleName(tip);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QLabel* plainDetail(const QString& text, QWidget* parent, const char* key = nullptr) {
  auto* label = new QLabel(text, parent);
  // Node names and log text are data. With QLabel's automatic format, text that looks like HTML
  // would be rendered as markup.
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  if (key) label->setObjectName(QString::fromLatin1(key));
  return label;
}

// The monospace box of a copied text; a long press copies it too.
QWidget* textBox(QWidget* parent, const char* key, const std::string& text, Clock& clock) {
  // The box starts without a parent and is then handed to the PressableSurface, which is the
  // widget that callers place in their layout.
  auto* box = new QFrame();
  box->setObjectName(QString::fromLatin1(key));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 12, 12, 12);
  // The label starts empty because setSpacedPlainText puts the text in together with its line
  // height.
  auto* label = plainDetail(QString(), box);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(12);
  label->setFont(mono);
  // Line height 1.5 of the 12 px face.
  setSpacedPlainText(label, QString::fromStdString(text), 150);
  column->addWidget(label);
  PressableSurface::Options options;
  options.onTap = [] {};
  // The text is captured by value: it comes from the SessionExport local to the build, which is
  // gone by the time of a press.
  options.onLongPress = [parent, text] { copyWithNotice(parent, text); };
  options.feedback = false;
  options.cursor = Qt::IBeamCursor;
  return new PressableSurface(box, options, parent, clock);
}

}  // namespace

QWidget* buildConnectionHistoryDetail(AppDialog& dialog, const TrafficLogRecord& record, bool narrow, QSize window,
                                      Clock& clock) {
  const AppLocalizations& t = AppLocalizations::of(dialog.locale());
  const AppPalette palette = AppPalette::of();
  const SessionExport texts = buildSessionExport(record);

  auto* frame = new QFrame(&dialog);
  // The name also goes into the style sheet as the selector %1. Limiting the border to that id
  // keeps it off the frame's children.
  frame->setObjectName(QString::fromLatin1(narrow ? "connection_history_detail_sheet" : "connection_history_detail_dialog"));
  const QString radius = narrow ? QStringLiteral("border-top-left-radius: 20px; border-top-right-radius: 20px;")
                                : QStringLiteral("border-radius: 20px;");
  frame->setStyleSheet(
      QStringLiteral("#%1 { background: %2; border: 1px solid %3; %4 }\n"
                     "QLabel { color: %5; background: transparent; }\n"
                     "#connection_history_detail_title { font-size: 17px; font-weight: 600; }\n"
                     "QLabel[role=\"label\"] { color: %6; font-size: 13px; }\n"
                     "QLabel[role=\"value\"] { font-size: 13px; }\n"
                     "QLabel[role=\"section\"] { font-size: 13px; font-weight: 600; }\n"
                     "#connection_history_detail_log, #connection_history_detail_domains { background: %7; "
                     "border: 1px solid %3; border-radius: 10px; }\n"
                     "#connection_history_detail_divider { background: %3; border: none; }\n"
                     "#connection_history_detail_drag_handle { background: %8; border-radius: 2px; }\n")
          .arg(frame->objectName(), cssColor(palette.card), cssColor(palette.border), radius,
               cssColor(palette.textPrimary), cssColor(palette.textSecondary), cssColor(palette.background),
               cssColor(palette.textMuted, 0.5)));
  if (narrow) {
    frame->setFixedWidth(window.width());
    // The sheet spans the window's width and takes at most 82 percent of its height: 656 px in a
    // window 800 px high.
    frame->setMaximumHeight(qRound(window.height() * 0.82));
  } else {
    // Maximum and minimum are equal, which fixes the width while leaving 40 px on each side: a
    // window 1000 px wide gives 720, one 700 px wide gives 620.
    frame->setMaximumWidth(std::min(720, window.width() - 2 * 40));
    frame->setMinimumWidth(std::min(720, window.width() - 2 * 40));
    // The 78 percent limit usually wins: a height of 600 gives 468 rather than 552. Only in very
    // low windows does the 24 px margin decide: a height of 200 gives 152 rather than 156.
    frame->setMaximumHeight(std::min(qRound(window.height() * 0.78), window.height() - 2 * 24));
  }
  auto* outer = new QVBoxLayout(frame);
  outer->setContentsMargins(0, narrow ? 10 : 0, 0, 0);
  outer->setSpacing(0);
  if (narrow) {
    auto* handle = new QFrame(frame);
    handle->setObjectName(QStringLiteral("connection_history_detail_drag_handle"));
    handle->setFixedSize(36, 4);
    outer->addWidget(handle, 0, Qt::AlignHCenter);
  }

  // Header: the node as title, copy and close.
  auto* header = new QHBoxLayout();
  header->setContentsMargins(20, 12, 12, 12);
  // A record without a node gets the localized word for node as its title, so the header is not
  // blank.
  auto* title = plainDetail(QString::fromStdString(record.node.empty() ? std::string(t.node()) : record.node), frame,
                      "connection_history_detail_title");
  title->setWordWrap(false);
  // With its size hint ignored, a long node name is cut off instead of widening the frame or
  // pushing the buttons out.
  title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  header->addWidget(title, 1);
  const QString copyTip = historyDetailText(pickZhOrEn(&dialog, "复制", "Copy"));
  QToolButton* copy = iconButton(frame, "connection_history_detail_copy", Glyph::copy, copyTip);
  // The frame is the connection's context object, so the handler goes away with it. The lambda
  // holds the full export text, which covers more than one box.
  QObject::connect(copy, &QToolButton::clicked, frame, [frame, full = texts.full] { copyWithNotice(frame, full); });
  header->addWidget(copy);
  QToolButton* close = iconButton(frame, "connection_history_detail_close", Glyph::close,
                                  historyDetailText(pickZhOrEn(&dialog, "关闭", "Close")));
  // The value passed here only ends the dialog; showConnectionHistoryDetail discards the result.
  QObject::connect(close, &QToolButton::clicked, &dialog, [&dialog] { dialog.closeWith(true); });
  header->addWidget(close);
  outer->addLayout(header);
  auto* divider = new QFrame(frame);
  divider->setObjectName(QStringLiteral("connection_history_detail_divider"));
  divider->setFixedHeight(1);
  outer->addWidget(divider);

  QScrollArea* scroll = verticalScrollArea(QStringLiteral("connection_history_detail_scroll"), frame);
  auto* body = new QWidget();
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(20, 16, 20, 20);
  column->setSpacing(8);

  // Appends one label and value line to the column at once, so the order of the calls below is the
  // order on screen. The role properties are set before the view is shown, in time for the style
  // sheet selectors that match on them.
  auto row = [&](std::string_view label, const std::string& value, bool mono = false) {
    auto* line = new QHBoxLayout();
    line->setSpacing(8);
    QLabel* name = plainDetail(historyDetailText(label), body);
    name->setProperty("role", QStringLiteral("label"));
    // The fixed label width makes the values of all rows start at the same x, although each row is
    // a layout of its own.
    name->setFixedWidth(100);
    // Top alignment keeps the label beside the first line of a value that wraps.
    line->addWidget(name, 0, Qt::AlignTop);
    QLabel* text = plainDetail(QString::fromStdString(value), body);
    text->setProperty("role", QStringLiteral("value"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    if (mono) {
      QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
      font.setPixelSize(13);
      text->setFont(font);
    }
    line->addWidget(text, 1);
    column->addLayout(line);
  };
  row(t.node(), record.node);
  row(t.date(), formatHistoryDate(record.date));
  // Server, protocol and network are optional and get no row when absent; a duration of zero or
  // less is left out too. The port is joined to the server: "host" with 443 reads "host:443".
  if (record.server) row(t.server(), *record.server + ":" + std::to_string(record.port.value_or(0)), true);
  if (record.protocol) row(t.protocol(), *record.protocol);
  if (record.network) row(t.transport(), *record.network);
  if (record.durationSeconds > 0) row(t.duration(), formatHistoryDuration(record.durationSeconds));
  row(t.upload(), formatHistorySize(record.uploadMb));
  row(t.download(), formatHistorySize(record.downloadMb));
  // The total is summed from the raw megabytes, not from the two formatted strings above.
  row(t.total(), formatHistorySize(record.uploadMb + record.downloadMb));

  column->addSpacing(8);
  QLabel* logLabel = plainDetail(historyDetailText(t.connectionLog()), body);
  logLabel->setProperty("role", QStringLiteral("section"));
  column->addWidget(logLabel);
  column->addWidget(textBox(body, "connection_history_detail_log", texts.session, clock));
  // A session without an access log gets neither the heading, the copy button nor an empty box.
  if (!texts.accessLog.empty()) {
    auto* line = new QHBoxLayout();
    QLabel* domains = plainDetail(historyDetailText(t.accessedDomains()), body);
    domains->setProperty("role", QStringLiteral("section"));
    line->addWidget(domains, 1);
    QToolButton* copyDomains = iconButton(body, "connection_history_detail_copy_domains", Glyph::copy, copyTip);
    QObject::connect(copyDomains, &QToolButton::clicked, body,
                     [body, text = texts.accessLog] { copyWithNotice(body, text); });
    line->addWidget(copyDomains);
    column->addSpacing(8);
    column->addLayout(line);
    column->addWidget(textBox(body, "connection_history_detail_domains", texts.accessLog, clock));
  }
  // Takes up spare height, so short content stays at the top instead of spreading out.
  column->addStretch(1);
  // The scroll area takes ownership of the body here. QScrollArea needs the widget's layout to be
  // set before this call, so it comes after the content is built.
  scroll->setWidget(body);
  outer->addWidget(scroll, 1);
  return frame;
}

// The record is taken by value because the coroutine outlives the call and a reference could
// dangle while the view is open. The clock is held by reference and must outlive the view.
QCoro::Task<void> showConnectionHistoryDetail(QWidget* context, TrafficLogRecord record, bool narrow, Clock& clock) {
  if (!context) co_return;
  QPointer<QWidget> window = context->window();
  AppDialogBuilder builder = [record, narrow, window, &clock](AppDialog& dialog) -> QWidget* {
    // The window is tracked by a QPointer; if it is gone when the builder runs, 800 by 600 bounds
    // the view instead.
    const QSize size = window ? window->size() : QSize(800, 600);
    if (narrow) dialog.setPlacement(AppDialog::Placement::bottom);
    return buildConnectionHistoryDetail(dialog, record, narrow, size, clock);
  };
  // The result is dropped, as the view asks nothing. After the wait neither the context nor the
  // record is touched, so the context may be destroyed while the view is open.
  QCoro::Task<std::optional<QVariant>> shown = showAppDialogValue(context, std::move(builder));
  (void)co_await std::move(shown);
}

}  // namespace kq
