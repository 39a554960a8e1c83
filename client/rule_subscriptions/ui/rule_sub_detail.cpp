#include "client/rule_subscriptions/ui/rule_sub_detail.h"

#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/foundation/ui/ui_language.h"
#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/rule_capabilities.h"
#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/rule_subscriptions/ui/rule_sub_editor.h"
#include "client/rule_subscriptions/ui/rule_summary_formats.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/bordered_cards.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/dialog_views.h"
#include "client/ui_kit/controls/feedback_toast.h"
#include "client/ui_kit/controls/retired_widget.h"
#include "client/ui_kit/controls/sub_page_header.h"
#include "client/ui_kit/controls/vertical_scroll.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {
namespace {

QString subDetailText(const std::string& text) { return QString::fromStdString(text); }

// A button whose label and small spinner stand for an action under way.
QPushButton* busyButton(const QString& label, bool busy, QWidget* parent) {
  auto* button = new QPushButton(label, parent);
  if (busy) {
    auto* row = new QHBoxLayout(button);
    row->setContentsMargins(10, 0, 0, 0);
    auto* spinner = new BackgroundAwareSpinner(button);
    spinner->setFixedSize(16, 16);
    row->addWidget(spinner, 0, Qt::AlignLeading | Qt::AlignVCenter);
    row->addStretch(1);
    button->setEnabled(false);
  }
  button->setMinimumHeight(40);
  return button;
}

}  // namespace

RuleInfoRow::RuleInfoRow(const RuleInfoRowText& row, std::function<void(std::string)> copy, QWidget* parent)
    : QWidget(parent) {
  setObjectName(subDetailText(row.key));
  // The texts carry the row's vertical space, so the copy button can span the row's whole height
  // and still leave it as tall as a row without one.
  auto* line = new QHBoxLayout(this);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  QLabel* label = plainRuleLabel(subDetailText(row.label), this, 13);
  label->setFixedWidth(84);
  label->setContentsMargins(0, 4, 0, 4);
  tintRuleText(label, AppPalette::of().textSecondary);
  line->addWidget(label, 0, Qt::AlignTop);
  DirectionalLabel* value = plainRuleLabel(subDetailText(row.value), this, 13);
  value->setObjectName(subDetailText(row.key) + QStringLiteral("_value"));
  value->setContentsMargins(0, 4, 0, 4);
  value->setWordWrap(true);
  value->setTextInteractionFlags(Qt::TextSelectableByMouse);
  value->setTextAlignment(Qt::AlignLeading | Qt::AlignTop);
  if (row.copyable) {
    QFont font(QStringLiteral("monospace"));
    font.setPixelSize(13);
    value->setFont(font);
  }
  line->addWidget(value, 1);
  if (row.copyable) {
    auto* button = new QToolButton(this);
    button->setObjectName(subDetailText(row.key) + QStringLiteral("_copy"));
    // It takes the row's height and asks none.
    makeCompactRuleButton(button);
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    button->setIconSize(QSize(16, 16));
    button->setIcon(glyphIcon(Glyph::copy, toQColor(AppPalette::of().textSecondary), 16));
    button->setToolTip(QStringLiteral("复制"));
    button->setAccessibleName(QStringLiteral("复制 ") + subDetailText(row.label));
    QObject::connect(button, &QToolButton::clicked, this,
                     [copy, text = row.copyValue.value_or(row.value)] { copy(text); });
    line->addWidget(button);
  }
}

RuleBucketTile::RuleBucketTile(std::int64_t count, const QString& label, Color color, std::function<void()> onTap,
                               QWidget* parent)
    : QWidget(parent), onTap_(std::move(onTap)) {
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  auto* top = new QHBoxLayout;
  QLabel* number = plainRuleLabel(subDetailText(formatCompactCount(count)), inner, 22, QFont::Bold);
  number->setObjectName(QStringLiteral("rule_bucket_count"));
  tintRuleText(number, color);
  top->addWidget(number, 1);
  if (onTap_) {
    chevron_ = new QLabel(inner);
    chevron_->setObjectName(QStringLiteral("rule_bucket_chevron"));
    drawChevron();
    top->addWidget(chevron_, 0, Qt::AlignVCenter);
  }
  column->addLayout(top);
  QLabel* name = plainRuleLabel(label, inner, 12);
  tintRuleText(name, AppPalette::of().textSecondary);
  column->addWidget(name);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(new RuleSectionCard(inner, {14, 12, 14, 12}, 16));
  setAccessibleName(label + u' ' + number->text());
  if (onTap_) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
  }
}

// The chevron points the way the layout reads, which the tile learns only once it is placed.
void RuleBucketTile::drawChevron() {
  if (!chevron_) return;
  chevron_->setPixmap(glyphPixmap(Glyph::chevron, toQColor(AppPalette::of().textMuted), 16, devicePixelRatioF(),
                                  layoutDirection() == Qt::RightToLeft));
}

void RuleBucketTile::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::LayoutDirectionChange) drawChevron();
}

void RuleBucketTile::mouseReleaseEvent(QMouseEvent* event) {
  if (onTap_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap_();
}

void RuleBucketTile::keyPressEvent(QKeyEvent* event) {
  if (onTap_ && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Space)) {
    onTap_();
    return;
  }
  QWidget::keyPressEvent(event);
}

RuleSubDetail::RuleSubDetail(RuleSubDetailParts parts, QWidget* parent)
    : QWidget(parent),
      parts_(std::move(parts)),
      clock_(parts_.clock ? *parts_.clock : Clock::system()),
      store_(*parts_.store) {
  setObjectName(QStringLiteral("rule_sub_detail"));
  pages_ = new QStackedLayout(this);
  frame_ = new QWidget(this);
  frameLayout_ = new QVBoxLayout(frame_);
  frameLayout_->setContentsMargins(0, 0, 0, 0);
  frameLayout_->setSpacing(0);
  if (!parts_.embedded) {
    header_ = new SubPageHeader(QString(), [this] {
      if (parts_.close) parts_.close();
    }, nullptr, 16, frame_);
    header_->setObjectName(QStringLiteral("rule_sub_detail_header"));
    frameLayout_->addWidget(header_);
  }
  pages_->addWidget(frame_);
  redraw();
}

RuleSubDetail::~RuleSubDetail() {
  if (backHandler_ && parts_.removeBackHandler) parts_.removeBackHandler(*backHandler_);
}

void RuleSubDetail::start(QCoro::Task<void> task, const char* what) { spawnDetached(std::move(task), what); }

void RuleSubDetail::showFailure(const std::exception_ptr& error, const char* logLine, const char* zh, const char* en) {
  appLog(std::string(logLine) + errorText(error));
  showErrorWithDiagnosticCode(this, isChineseUi(this) ? zh : en, clock_);
}

void RuleSubDetail::redraw() {
  const std::optional<RuleSubscription> record = store_.findById(parts_.subscriptionId);
  if (header_) header_->setTitle(record ? subDetailText(record->name) : QStringLiteral("订阅详情"));
  retireWidget(body_);
  body_ = buildBody(record);
  frameLayout_->addWidget(body_, 1);
}

QWidget* RuleSubDetail::buildBody(const std::optional<RuleSubscription>& record) {
  if (!record) {
    auto* empty = new QWidget;
    empty->setObjectName(QStringLiteral("rule_detail_missing"));
    auto* column = new QVBoxLayout(empty);
    column->addStretch(1);
    QLabel* text = plainRuleLabel(QStringLiteral("订阅不存在或已被删除"), empty, 14);
    tintRuleText(text, AppPalette::of().textSecondary);
    column->addWidget(text, 0, Qt::AlignHCenter);
    column->addStretch(2);
    return empty;
  }
  return verticalScrollArea(QStringLiteral("rule_detail_scroll"), nullptr, buildDetailList(*record));
}

QWidget* RuleSubDetail::buildErrorCard(const QString& title, const std::string& text, const char* key) {
  const QColor danger = toQColor(AppPalette::of().danger);
  auto* box = new QFrame;
  box->setObjectName(QString::fromLatin1(key));
  QColor fill = danger;
  fill.setAlphaF(0.10);
  box->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border-radius: 12px; }")
                         .arg(QString::fromLatin1(key), fill.name(QColor::HexArgb)));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(12, 10, 12, 10);
  auto* titleLine = new QHBoxLayout;
  auto* mark = new QLabel(box);
  mark->setPixmap(glyphPixmap(Glyph::errorMark, danger, 16, devicePixelRatioF()));
  titleLine->addWidget(mark);
  QLabel* heading = plainRuleLabel(title, box, 13, QFont::Bold);
  tintRuleText(heading, AppPalette::of().danger);
  titleLine->addWidget(heading, 1);
  column->addLayout(titleLine);
  QLabel* body = plainRuleLabel(subDetailText(text), box, 13);
  body->setObjectName(QString::fromLatin1(key) + QStringLiteral("_text"));
  body->setWordWrap(true);
  body->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(body);
  return box;
}

QWidget* RuleSubDetail::buildDetailList(const RuleSubscription& record) {
  const AppPalette palette = AppPalette::of();
  auto* page = new QWidget;
  page->setObjectName(QStringLiteral("rule_detail_list"));
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(16, 12, 16, 16);
  column->setSpacing(12);
  if (parts_.globalRouteMode && parts_.globalRouteMode()) {
    auto* notice = new QFrame;
    notice->setObjectName(QStringLiteral("rule_detail_global_notice"));
    QColor fill = toQColor(palette.warning);
    fill.setAlphaF(0.12);
    notice->setStyleSheet(QStringLiteral("QFrame#rule_detail_global_notice { background: %1; border-radius: 10px; }")
                              .arg(fill.name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(notice);
    row->setContentsMargins(10, 10, 10, 10);
    auto* mark = new QLabel(notice);
    mark->setPixmap(glyphPixmap(Glyph::infoMark, toQColor(palette.warning), 18, devicePixelRatioF()));
    row->addWidget(mark, 0, Qt::AlignTop);
    QLabel* text = plainRuleLabel(QStringLiteral("当前为全局模式，此订阅中的直连/代理规则不会生效（拒绝规则仍生效）"), notice, 13);
    text->setWordWrap(true);
    row->addWidget(text, 1);
    column->addWidget(notice);
  }
  if (record.blobFailureText) {
    column->addWidget(buildErrorCard(QStringLiteral("本地解析失败"), *record.blobFailureText, "rule_detail_blob_failure"));
  }
  if (record.lastError) {
    column->addWidget(buildErrorCard(QStringLiteral("上次刷新失败"), *record.lastError, "rule_detail_last_error"));
  }
  auto* info = new QWidget;
  auto* rows = new QVBoxLayout(info);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(2);
  QPointer<RuleSubDetail> self(this);
  for (const RuleInfoRowText& row : ruleDetailInfoRows(record)) {
    rows->addWidget(new RuleInfoRow(row, [self](std::string text) {
      if (self) self->copyValue(text);
    }, info));
  }
  auto* card = new RuleSectionCard(info, {16, 16, 16, 16}, 16);
  card->setObjectName(QStringLiteral("rule_detail_info"));
  column->addWidget(card);
  column->addWidget(buildBuckets(record));
  column->addWidget(buildActions(record));
  column->addStretch(1);
  return page;
}

QWidget* RuleSubDetail::buildBuckets(const RuleSubscription& record) {
  const AppPalette palette = AppPalette::of();
  const RuleActionBreakdown& b = record.actionBreakdown;
  const bool editable = isRuleSubscriptionEditable(record);
  auto* box = new QWidget;
  box->setObjectName(QStringLiteral("rule_detail_buckets"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  if (const auto note = ruleDetailBucketNote(record)) {
    QLabel* label = plainRuleLabel(subDetailText(*note), box, 12);
    label->setObjectName(QStringLiteral("rule_detail_bucket_scope_note"));
    label->setWordWrap(true);
    tintRuleText(label, palette.textSecondary);
    column->addWidget(label);
  }
  auto* tiles = new QHBoxLayout;
  tiles->setSpacing(8);
  QPointer<RuleSubDetail> self(this);
  const struct {
    const char* key;
    std::int64_t count;
    const char* label;
    Color color;
    std::optional<RuleEntryAction> action;
  } buckets[] = {{"rule_bucket_direct", b.direct, "直连", palette.success, RuleEntryAction::direct},
                 {"rule_bucket_proxy", b.proxy, "代理", palette.brand, RuleEntryAction::proxy},
                 {"rule_bucket_block", b.block, "拒绝", palette.danger, RuleEntryAction::block},
                 {"rule_bucket_unspecified", b.unspecified, "未指定", palette.textSecondary, std::nullopt}};
  for (const auto& bucket : buckets) {
    if (!bucket.action && bucket.count <= 0) continue;
    std::function<void()> onTap;
    if (editable && bucket.action) {
      onTap = [self, action = *bucket.action] {
        if (self) self->openEditor(action);
      };
    }
    auto* tile = new RuleBucketTile(bucket.count, QString::fromUtf8(bucket.label), bucket.color,
                                    std::move(onTap), box);
    tile->setObjectName(QString::fromLatin1(bucket.key));
    tiles->addWidget(tile, 1);
  }
  column->addLayout(tiles);
  return box;
}

QWidget* RuleSubDetail::buildActions(const RuleSubscription& record) {
  const AppPalette palette = AppPalette::of();
  auto* box = new QWidget;
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  const bool airportDefault = record.source == RuleSubscriptionSource::airportDefault;
  if (isRuleSubscriptionEditable(record)) {
    auto* edit = new QPushButton(glyphIcon(Glyph::rules, QColor(Qt::white), 18), QStringLiteral("编辑全部规则"), box);
    edit->setObjectName(QStringLiteral("rule_detail_edit"));
    edit->setMinimumHeight(44);
    QObject::connect(edit, &QPushButton::clicked, this, [this] { openEditor(std::nullopt); });
    column->addWidget(edit);
  } else if (isRuleSubscriptionCopyable(record)) {
    const QString label = converting_ ? (airportDefault ? QStringLiteral("复制中...") : QStringLiteral("转为可编辑中..."))
                                      : (airportDefault ? QStringLiteral("复制并修改") : QStringLiteral("转为可编辑"));
    QPushButton* convert = busyButton(label, converting_, box);
    convert->setObjectName(QStringLiteral("rule_detail_convert"));
    QObject::connect(convert, &QPushButton::clicked, this, [this] { start(convertToEditable(), "rule convert"); });
    column->addWidget(convert);
  }
  if (!airportDefault) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    QPushButton* refreshButton = busyButton(refreshing_ ? QStringLiteral("刷新中…") : QStringLiteral("立即刷新"),
                                            refreshing_, box);
    refreshButton->setObjectName(QStringLiteral("rule_detail_refresh"));
    setThemeRole(refreshButton, kRoleOutlined);
    if (!refreshing_) refreshButton->setIcon(glyphIcon(Glyph::refresh, toQColor(palette.textPrimary), 16));
    refreshButton->setEnabled(record.source == RuleSubscriptionSource::upstream && !refreshing_);
    QObject::connect(refreshButton, &QPushButton::clicked, this, [this] { start(refresh(), "rule refresh"); });
    row->addWidget(refreshButton, 1);
    auto* remove = new QPushButton(glyphIcon(Glyph::trash, toQColor(palette.danger), 16), QStringLiteral("删除"), box);
    remove->setObjectName(QStringLiteral("rule_detail_delete"));
    remove->setMinimumHeight(40);
    QColor fill = toQColor(palette.danger);
    fill.setAlphaF(0.12);
    remove->setStyleSheet(QStringLiteral("QPushButton#rule_detail_delete { background: %1; color: %2; border: none;"
                                         " border-radius: 10px; padding: 0 14px; min-height: 40px; }"
                                         "QPushButton#rule_detail_delete:disabled { color: %3; }")
                              .arg(fill.name(QColor::HexArgb), toQColor(palette.danger).name(QColor::HexArgb),
                                   toQColor(palette.textMuted).name(QColor::HexArgb)));
    remove->setEnabled(isRuleSubscriptionDeletable(record));
    QObject::connect(remove, &QPushButton::clicked, this, [this] { start(deleteSubscription(), "rule delete"); });
    row->addWidget(remove, 1);
    column->addLayout(row);
  }
  return box;
}

// --- the editor ---

void RuleSubDetail::openEditor(std::optional<RuleEntryAction> bucket) {
  const std::optional<RuleSubscription> record = store_.findById(parts_.subscriptionId);
  if (!record || editor_) return;
  QPointer<RuleSubDetail> self(this);
  RuleSubEditorParts editor;
  editor.store = &store_;
  editor.subscription = *record;
  editor.embedded = parts_.embedded;
  editor.action = bucket;
  editor.onChanged = [self] {
    if (!self) return;
    if (self->parts_.changed) self->parts_.changed();
    self->redraw();
  };
  editor.core = parts_.core;
  // The pushed editor's back button returns here.
  if (!parts_.embedded) {
    editor.close = [self] {
      if (self) self->closeEditor();
    };
  }
  editor.pickRuleFile = parts_.pickRuleFile;
  editor.runner = parts_.runner;
  editor.clock = &clock_;
  editor_ = new RuleSubEditor(std::move(editor), this);
  pages_->addWidget(editor_);
  pages_->setCurrentWidget(editor_);
  editorBucket_ = bucket;
  if (!parts_.embedded) return;
  editing_ = true;
  if (!backHandler_ && parts_.addBackHandler) {
    backHandler_ = parts_.addBackHandler([self] { return self && self->closeEmbeddedEditor(); });
  }
}

bool RuleSubDetail::closeEmbeddedEditor() {
  if (!editing_) return false;
  closeEditor();
  if (backHandler_ && parts_.removeBackHandler) parts_.removeBackHandler(*backHandler_);
  backHandler_.reset();
  return true;
}

void RuleSubDetail::closeEditor() {
  if (editor_) {
    // Later: the editor's own back button may be what asked.
    pages_->removeWidget(editor_);
    retireWidget(editor_);
    editor_ = nullptr;
  }
  pages_->setCurrentWidget(frame_);
  editing_ = false;
  editorBucket_.reset();
  redraw();
}

// --- actions ---

QCoro::Task<void> RuleSubDetail::deleteSubscription() {
  const std::optional<RuleSubscription> record = store_.findById(parts_.subscriptionId);
  if (!record || !isRuleSubscriptionDeletable(*record)) co_return;
  QPointer<RuleSubDetail> self(this);
  RuleSubscriptions& store = store_;
  const std::string id = parts_.subscriptionId;
  const QString question = subDetailText(ruleDetailDeleteQuestion(*record));
  AppDialogBuilder builder = [question](AppDialog& dialog) -> QWidget* {
    return buildConfirmDialog(dialog, QStringLiteral("删除订阅?"), question, Glyph::trash, QStringLiteral("删除"),
                              QStringLiteral("取消"), true);
  };
  QCoro::Task<std::optional<bool>> asked = showAppDialog<bool>(this, std::move(builder));
  const std::optional<bool> answer = co_await std::move(asked);
  if (!answer.value_or(false) || !self) co_return;
  try {
    QCoro::Task<void> removing = store.removeSubscription(id);
    co_await std::move(removing);
    if (!self) co_return;
    if (parts_.changed) parts_.changed();
    if (parts_.deleted) parts_.deleted();
    showSuccessSnackBar(this, "已删除", clock_);
    if (parts_.close) parts_.close();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    appLog("[RuleSubDetail] delete failed: " + errorText(error));
    if (self) showErrorWithDiagnosticCode(this, isChineseUi(this) ? "删除失败,请稍后重试" : "Delete failed. Please retry.",
                                          clock_);
  }
}

QCoro::Task<void> RuleSubDetail::refresh() {
  if (refreshing_) co_return;
  QPointer<RuleSubDetail> self(this);
  RuleSubscriptions& store = store_;
  const std::string id = parts_.subscriptionId;
  refreshing_ = true;
  redraw();
  try {
    auto refreshing = store.refreshUpstream(std::vector<std::string>{id});
    auto [list, updated] = co_await std::move(refreshing);
    if (self) {
      const auto it = updated.find(id);
      showSuccessSnackBar(this, it != updated.end() && it->second ? "已更新到最新版本" : "已是最新", clock_);
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self) {
      showFailure(error, "[RuleSubDetail] refresh failed: ", "刷新失败,请稍后重试", "Refresh failed. Please retry.");
    } else {
      appLog("[RuleSubDetail] refresh failed: " + errorText(error));
    }
  }
  if (!self) co_return;
  refreshing_ = false;
  redraw();
}

QCoro::Task<void> RuleSubDetail::convertToEditable() {
  const std::optional<RuleSubscription> record = store_.findById(parts_.subscriptionId);
  if (!record || converting_) co_return;
  QPointer<RuleSubDetail> self(this);
  RuleSubscriptions& store = store_;
  const QString question = subDetailText(ruleDetailConvertQuestion(*record));
  AppDialogBuilder builder = [question](AppDialog& dialog) -> QWidget* {
    return buildConfirmDialog(dialog, QStringLiteral("转为可编辑订阅?"), question, Glyph::rules, QStringLiteral("继续"),
                              QStringLiteral("取消"), false);
  };
  QCoro::Task<std::optional<bool>> asked = showAppDialog<bool>(this, std::move(builder));
  const std::optional<bool> answer = co_await std::move(asked);
  if (!answer.value_or(false) || !self) co_return;
  converting_ = true;
  redraw();
  try {
    QCoro::Task<RuleSubscription> forking = record->source == RuleSubscriptionSource::airportDefault
                                                ? store.forkDefaultGroup(defaultGroupIdOf(*record))
                                                : store.forkSubscription(record->id);
    const RuleSubscription copy = co_await std::move(forking);
    if (self) {
      redraw();
      const std::int64_t lost = record->entryCount - copy.entryCount;
      if (lost > 0) {
        showWarningToast(this,
                         "已转为可编辑，但少 " + std::to_string(lost) + " 条；请检查中间件是否保留 IP-CIDR/GeoIP 规则",
                         clock_);
      } else {
        showSuccessSnackBar(this, "已转为可编辑", clock_);
      }
    }
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (self) {
      showFailure(error, "[RuleSubDetail] fork/convert failed: ", "转换失败,请稍后重试", "Conversion failed. Please retry.");
    } else {
      appLog("[RuleSubDetail] fork/convert failed: " + errorText(error));
    }
  }
  if (!self) co_return;
  converting_ = false;
  redraw();
}

void RuleSubDetail::copyValue(const std::string& text) {
  QGuiApplication::clipboard()->setText(subDetailText(text));
  showSuccessSnackBar(this, "已复制", clock_);
}

}  // namespace kq
