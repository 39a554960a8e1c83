/*
 * Runs the add flow as a state machine on phase_: the form leads to a server preview, the preview
 * to a confirmed add, and a finished add closes the dialog after a short delay. Button taps start
 * runPreview() or commit() as detached coroutines, which set the phase and call redraw() to
 * rebuild the title, body and buttons. A server without previews leads to a fallback that adds by
 * URL alone. After each wait the coroutines check that the dialog still exists and was not
 * cancelled before they touch its members.
 */
#include "client/rule_subscriptions/ui/rule_sub_add_dialog.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/foundation/async/detached.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/rule_subscription_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/ui/ui_language.h"
#include "client/rule_subscriptions/rule_subscriptions.h"
#include "client/rule_subscriptions/ui/rule_preview_views.h"
#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/rule_subscriptions/ui/rule_subscription_error_text.h"
#include "client/rule_subscriptions/ui/rule_summary_formats.h"
#include "client/support/error_diagnostic_text.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/background_aware_spinner.h"
#include "client/ui_kit/controls/dialog_views.h"
#include "client/ui_kit/controls/directional_line_edit.h"
#include "client/ui_kit/controls/retired_widget.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {
namespace {

QString addText(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrapped(const QString& text, QWidget* parent, const char* key = nullptr) {
  QLabel* label = plainRuleLabel(text, parent);
  label->setWordWrap(true);
  if (key) label->setObjectName(QString::fromLatin1(key));
  return label;
}

}  // namespace

// Decides whether the user must pick a default action. With 120 entries, 0 unspecified means no
// choice, 120 means one action for the whole list, and 30 means a default for those 30. An empty
// preview, 0 of 0, counts as having all actions because the zero test comes first.
PreviewActionCoverage previewActionCoverage(const RuleSubscriptionPreview& preview) {
  const std::int64_t unspecified = preview.actionBreakdown.unspecified;
  if (unspecified == 0) return PreviewActionCoverage::allHaveActions;
  if (unspecified == preview.totalEntries) return PreviewActionCoverage::allNeedDefault;
  return PreviewActionCoverage::mixed;
}

// Binds the dialog's two operations to a store. The store is captured by reference, so it must
// outlive every operation started through them.
RuleSubAddOps RuleSubAddOps::of(RuleSubscriptions& store) {
  return {[&store](std::string url) -> QCoro::Task<RuleSubscriptionPreview> {
            const nlohmann::ordered_json data = co_await store.previewSubscription(std::move(url));
            co_return RuleSubscriptionPreview::fromJson(data);
          },
          [&store](RuleSubscriptionAction action, std::string name, std::optional<std::string> previewId,
                   std::string url) -> QCoro::Task<RuleSubscription> {
            // The store takes a plain string, so an absent preview id, as in the fallback import,
            // is passed as an empty one.
            std::string id = previewId.value_or("");
            QCoro::Task<RuleSubscription> adding = store.addSubscription(action, std::move(name), std::move(id), std::move(url));
            co_return co_await std::move(adding);
          }};
}

RuleSubAddDialog::RuleSubAddDialog(AppDialog& dialog, RuleSubAddOps ops, Clock& clock)
    : QWidget(&dialog), dialog_(dialog), ops_(std::move(ops)), clock_(clock) {
  setObjectName(QStringLiteral("rule_sub_add_dialog"));
  setFixedWidth(460);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 22, 24, 18);
  column->setSpacing(14);
  title_ = plainRuleLabel(QString(), this, 18, QFont::Bold);
  title_->setObjectName(QStringLiteral("rule_sub_add_title"));
  column->addWidget(title_);

  // The form is built once and only hidden in later phases, so the typed URL and name survive a
  // trip forward and back, and commit() can still read them.
  form_ = new QWidget(this);
  auto* formColumn = new QVBoxLayout(form_);
  formColumn->setContentsMargins(0, 0, 0, 0);
  formColumn->addWidget(wrapped(zhOrEn("URL (必须 https://)", "URL (must be https://)"), form_));
  url_ = new DirectionalLineEdit(form_);
  url_->setObjectName(QStringLiteral("rule_subscription_url_field"));
  url_->setPlaceholderText(QStringLiteral("https://rules.example.com/proxy.list"));
  // Assistive tools name a field by its heading, which is no buddy label here.
  url_->setAccessibleName(QStringLiteral("URL"));
  formColumn->addWidget(url_);
  formColumn->addWidget(wrapped(zhOrEn("名称", "Name"), form_));
  name_ = new DirectionalLineEdit(form_);
  name_->setObjectName(QStringLiteral("rule_subscription_name_field"));
  name_->setMaxLength(64);
  name_->setAccessibleName(zhOrEn("名称", "Name"));
  name_->setPlaceholderText(zhOrEn("例如:", "e.g. ") + QStringLiteral("Streaming"));
  formColumn->addWidget(name_);
  formColumn->addWidget(wrapped(zhOrEn("云端会先解析 URL 并展示格式、规则数和动作分布,再让你确认。这一步通常需要 1-30 秒。",
                                       "The server parses the URL first and shows the format, entry count, and action "
                                       "breakdown before you confirm. This usually takes 1-30 seconds."),
                                form_));
  column->addWidget(form_);
  bodyHolder_ = new QVBoxLayout;
  column->addLayout(bodyHolder_);
  actions_ = new QHBoxLayout;
  actions_->addStretch(1);
  column->addLayout(actions_);
  // Each edit redraws so that the Preview button follows canPreview(). The fields themselves are
  // not rebuilt, so typing is not disturbed.
  for (QLineEdit* field : {url_, name_}) QObject::connect(field, &QLineEdit::textChanged, this, [this] { redraw(); });
  redraw();
}

QString RuleSubAddDialog::zhOrEn(const char* zh, const char* en) const {
  return QString::fromUtf8(isChineseUi(&dialog_) ? zh : en);
}

// Nothing awaits the step, so runPreview() and commit() handle failures of their calls themselves
// and show them in the dialog.
void RuleSubAddDialog::startStep(QCoro::Task<void> step) { spawnDetached(std::move(step), "rule subscription add"); }

bool RuleSubAddDialog::canPreview() const {
  const QString url = url_->text().trimmed();
  const qsizetype nameLength = name_->text().trimmed().size();
  return !url.isEmpty() && url.toLower().startsWith(QStringLiteral("https://")) && nameLength >= 1 && nameLength <= 64;
}

void RuleSubAddDialog::cancel() {
  // Set before closing, so a call that is still running finds the flag when it resumes and drops
  // its result or error. The call itself is not stopped here.
  cancelled_ = true;
  redraw();
  dialog_.closeWith(false);
}

// Keeps the fields and the chosen default action; the old preview stays until the next
// runPreview() clears it.
void RuleSubAddDialog::back() {
  phase_ = RuleSubAddPhase::form;
  redraw();
}

// Ends in previewed, legacyFallback or failed, unless the dialog was cancelled or destroyed in the
// meantime. It also serves as the retry after any failure, including a failed add.
QCoro::Task<void> RuleSubAddDialog::runPreview() {
  QPointer<RuleSubAddDialog> self(this);
  const std::string url = url_->text().trimmed().toStdString();
  phase_ = RuleSubAddPhase::previewing;
  preview_.reset();
  errorText_.reset();
  cancelled_ = false;
  redraw();
  // A coroutine lambda reads its captures through the closure object, so this copy keeps them
  // valid while waiting, even if the dialog and its ops_ are destroyed.
  auto previewing = ops_.preview;
  try {
    RuleSubscriptionPreview result = co_await previewing(url);
    // The order matters: cancelled_ is a member and may be read only once self shows that the
    // dialog still exists.
    if (!self || cancelled_) co_return;
    // The server's recommendation preselects a segment; without one the earlier choice stays.
    if (result.recommendedDefaultAction) defaultAction_ = *result.recommendedDefaultAction;
    preview_ = std::move(result);
    phase_ = RuleSubAddPhase::previewed;
    redraw();
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!self || cancelled_) co_return;
    // Not treated as a failure: the user can still import by URL, with a default action chosen on
    // the fallback view.
    if (isPreviewActionUnavailable(error)) {
      appLog("[RuleSubAddDialog] preview action unavailable; using legacy one-shot URL import");
      phase_ = RuleSubAddPhase::legacyFallback;
      redraw();
      co_return;
    }
    failWith(error, "rule-subscription-preview", "[RuleSubAddDialog] preview failed: ", true);
  }
}

// Adds the subscription from either the preview or the fallback view. The origin must be read
// before phase_ becomes submitting, since afterwards the two can't be told apart.
QCoro::Task<void> RuleSubAddDialog::commit() {
  QPointer<RuleSubAddDialog> self(this);
  const bool legacy = phase_ == RuleSubAddPhase::legacyFallback;
  // Without a preview only the fallback path may add, which also guards the use of preview_ below.
  if (!preview_ && !legacy) co_return;
  const std::string url = url_->text().trimmed().toStdString();
  const std::string name = name_->text().trimmed().toStdString();
  phase_ = RuleSubAddPhase::submitting;
  errorText_.reset();
  cancelled_ = false;
  redraw();
  // The action, URL and name are copied up front, so the first attempt and the repeat after an
  // expired preview send the same values.
  const RuleSubscriptionAction action = defaultAction_;
  // Held in this frame for the same reason as in runPreview(): the closures must outlive the
  // waits.
  auto ops = ops_;
  try {
    std::optional<RuleSubscription> added;
    if (legacy) {
      added = co_await ops.add(action, name, std::nullopt, url);
    } else {
      // C++ forbids co_await inside a catch block, so the handler only notes the error and the
      // second attempt runs after it.
      std::exception_ptr expired;
      try {
        added = co_await ops.add(action, name, preview_->previewId, url);
      } catch (const RuleSubscriptionException& e) {
        // Only code 4210 leads to another attempt; other errors go on to the outer handler. The
        // repeat happens once: if it fails too, even with 4210, the outer handler shows that
        // failure.
        if (e.code() != 4210) throw;
        expired = std::current_exception();
      }
      if (expired) {
        // The panel forgot the preview: parse once more and add with the fresh one.
        RuleSubscriptionPreview fresh = co_await ops.preview(url);
        // A cancel during the second parse stops here, before anything is added with the fresh id.
        if (!self || cancelled_) co_return;
        preview_ = fresh;
        added = co_await ops.add(action, name, fresh.previewId, url);
      }
    }
    if (!self || cancelled_) co_return;
    added_ = std::move(added);
    phase_ = RuleSubAddPhase::completed;
    redraw();
    // Leaves the success text readable for kCloseDelay. The dialog may be gone before the timer
    // fires, hence the check on self.
    closeTimer_ = clock_.singleShot(kCloseDelay, [self] {
      if (self) self->dialog_.closeWith(true);
    });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (!self || cancelled_) co_return;
    failWith(error, "rule-subscription-add", "[RuleSubAddDialog] commit failed: ", false);
  }
}

// Shared end of both steps. `stage` labels the diagnostic, and previewStep only picks the general
// message used when the error is not a RuleSubscriptionException.
void RuleSubAddDialog::failWith(const std::exception_ptr& error, const char* stage, const char* logLine,
                                bool previewStep) {
  // An error text can quote the subscription URL, which may carry a token, so it passes through
  // withoutUrlSecrets before it reaches the log.
  appLog(std::string(logLine) + withoutUrlSecrets(errorText(error)));
  std::string message;
  try {
    // Rethrowing is how the type held by an exception_ptr is found: the first handler gets the
    // specific text, the second everything else.
    std::rethrow_exception(error);
  } catch (const RuleSubscriptionException& e) {
    message = ruleSubscriptionErrorText(e);
  } catch (...) {
    message = previewStep ? zhOrEn("解析失败，请稍后重试", "Preview failed. Please retry.").toStdString()
                          : zhOrEn("添加失败，请稍后重试", "Add failed. Please retry.").toStdString();
  }
  errorText_ = formatErrorWithDiagnostic(error, stage, message, zhOrEn("诊断码", "Diagnostic code").toStdString(), stage);
  phase_ = RuleSubAddPhase::failed;
  redraw();
}

// Appends after the buttons already present, so the order of calls in redraw() is the order on
// screen.
void RuleSubAddDialog::addAction(const QString& key, const QString& label, bool primary, bool enabled,
                                 std::function<void()> onTap) {
  auto* button = new AppDialogButton(label, std::move(onTap), primary, false, this);
  button->setObjectName(key);
  button->setEnabled(enabled);
  actions_->addWidget(button);
}

// Brings the whole dialog in line with phase_ and can be called again at any time. Whoever changes
// phase_, the default action or the fields' text must call it, since body and buttons are rebuilt
// from scratch and do not watch those values.
void RuleSubAddDialog::redraw() {
  using P = RuleSubAddPhase;
  // Indexed by the position of phase_ in its enum, so a phase that is added or moved needs the
  // same change here.
  static constexpr const char* titles[][2] = {
      {"添加规则订阅", "Add Rule Subscription"}, {"正在解析...", "Parsing..."}, {"解析完成", "Parsed"},
      {"兼容模式导入", "Compatibility Import"}, {"正在保存...", "Saving..."}, {"已添加", "Added"},
      {"操作失败", "Operation Failed"}};
  const auto& title = titles[enumPosition(phase_)];
  title_->setText(zhOrEn(title[0], title[1]));
  form_->setVisible(phase_ == P::form);
  // A redraw can be started by a click on a button inside this body, so the old widget goes
  // through retireWidget and not a direct delete.
  retireWidget(body_);
  body_ = buildBody();
  if (body_) bodyHolder_->addWidget(body_);
  // Item 0 is the stretch that keeps buttons at the trailing side, so removal starts at 1.
  // takeAt() hands over the layout item, which does not own its widget, so the two are disposed of
  // separately.
  while (actions_->count() > 1) {
    QLayoutItem* item = actions_->takeAt(1);
    retireWidget(item->widget());
    delete item;
  }
  const QString cancelLabel = zhOrEn("取消", "Cancel");
  const QString backLabel = zhOrEn("上一步", "Back");
  switch (phase_) {
    case P::form:
      addAction(QStringLiteral("rule_sub_add_cancel"), cancelLabel, false, true, [this] { dialog_.closeWith(false); });
      addAction(QStringLiteral("rule_subscription_preview_action"), zhOrEn("预览", "Preview"), true, canPreview(),
                [this] { startStep(runPreview()); });
      break;
    case P::previewing:
    case P::submitting:
      addAction(QStringLiteral("rule_sub_add_cancel"), cancelLabel, false, true, [this] { cancel(); });
      break;
    case P::previewed:
      addAction(QStringLiteral("rule_sub_add_back"), backLabel, false, true, [this] { back(); });
      addAction(QStringLiteral("rule_sub_add_confirm"), zhOrEn("确定添加", "Add"), true, true,
                [this] { startStep(commit()); });
      break;
    case P::legacyFallback:
      addAction(QStringLiteral("rule_sub_add_back"), backLabel, false, true, [this] { back(); });
      addAction(QStringLiteral("rule_subscription_legacy_add_action"), zhOrEn("直接导入", "Import"), true, true,
                [this] { startStep(commit()); });
      break;
    case P::failed:
      addAction(QStringLiteral("rule_sub_add_back"), backLabel, false, true, [this] { back(); });
      // Retry starts from the preview even when the add failed, so the user confirms a freshly
      // parsed result.
      addAction(QStringLiteral("rule_sub_add_retry"), zhOrEn("重试", "Retry"), true, true,
                [this] { startStep(runPreview()); });
      break;
    case P::completed: break;
  }
}

// Returns null in the form phase, where form_ is shown instead; redraw() then adds nothing to the
// holder.
QWidget* RuleSubAddDialog::buildBody() {
  using P = RuleSubAddPhase;
  switch (phase_) {
    case P::form: return nullptr;
    case P::previewing:
      return buildProgress(zhOrEn("云端正在拉取 + 解析规则源...", "Fetching and parsing the rule source..."),
                           zhOrEn("可以随时点击取消。", "You can cancel at any time."));
    case P::submitting:
      return buildProgress(zhOrEn("正在编码 + 上传 + 持久化...", "Encoding, uploading, and persisting..."), {});
    case P::previewed: return buildPreviewView();
    case P::legacyFallback: return buildFallbackView();
    case P::failed: return buildFailureView();
    case P::completed: {
      // Falls back to 0 if no subscription was stored.
      const std::string n = formatCompactCount(added_ ? added_->entryCount : 0);
      return wrapped(isChineseUi(&dialog_) ? addText("已添加 " + n + " 条规则") : addText("Added " + n + " rules"), this,
                     "rule_sub_add_done");
    }
  }
  return nullptr;
}

QWidget* RuleSubAddDialog::buildProgress(const QString& line, const QString& second) {
  auto* box = new QWidget(this);
  auto* column = new QVBoxLayout(box);
  auto* spinner = new BackgroundAwareSpinner(box);
  column->addWidget(spinner, 0, Qt::AlignHCenter);
  column->addWidget(wrapped(line, box));
  if (!second.isEmpty()) column->addWidget(wrapped(second, box));
  return box;
}

// Shows the three actions as one exclusive row, used by the preview and fallback views. The choice
// lives in defaultAction_, not in the buttons, so it survives rebuilding and is what commit()
// sends.
QWidget* RuleSubAddDialog::buildActionSelector(const QString& title, const QString& subtitle) {
  auto* box = new QWidget(this);
  box->setObjectName(QStringLiteral("rule_sub_default_action"));
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(wrapped(title, box));
  column->addWidget(wrapped(subtitle, box));
  auto* row = new QHBoxLayout;
  auto* group = new QButtonGroup(box);
  group->setExclusive(true);
  const struct {
    RuleSubscriptionAction action;
    const char* zh;
    const char* en;
    const char* key;
  } segments[] = {{RuleSubscriptionAction::direct, "直连", "Direct", "rule_sub_action_direct"},
                  {RuleSubscriptionAction::proxy, "代理", "Proxy", "rule_sub_action_proxy"},
                  {RuleSubscriptionAction::reject, "拒绝", "Block", "rule_sub_action_reject"}};
  for (const auto& s : segments) {
    auto* button = new QPushButton(zhOrEn(s.zh, s.en), box);
    button->setObjectName(QString::fromLatin1(s.key));
    button->setCheckable(true);
    button->setChecked(defaultAction_ == s.action);
    // The chosen segment is filled, the others outlined.
    if (defaultAction_ != s.action) setThemeRole(button, kRoleOutlined);
    group->addButton(button);
    row->addWidget(button, 1);
    // A copy for the slot, which runs long after the loop and its local array are gone.
    const RuleSubscriptionAction action = s.action;
    QObject::connect(button, &QPushButton::clicked, this, [this, action] {
      defaultAction_ = action;
      // Rebuilds the body in the same phase, so that the filled and outlined looks move to the new
      // choice.
      redraw();
    });
  }
  column->addLayout(row);
  return box;
}

// Requires preview_ to be set; runPreview() stores it before it enters the previewed phase.
QWidget* RuleSubAddDialog::buildPreviewView() {
  auto* view = new QWidget(this);
  view->setObjectName(QStringLiteral("rule_subscription_preview_result"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  const bool zh = isChineseUi(&dialog_);
  column->addWidget(buildRulePreviewHeader(*preview_, zh, view));
  column->addWidget(buildRuleActionBreakdownStrip(preview_->actionBreakdown, zh, view));
  const RuleActionBreakdown& b = preview_->actionBreakdown;
  switch (previewActionCoverage(*preview_)) {
    case PreviewActionCoverage::allHaveActions:
      column->addWidget(wrapped(zhOrEn("此订阅所有规则都自带动作, 无需选择默认动作。",
                                       "Every rule in this subscription already has an action; no default action is "
                                       "needed."),
                                view, "rule_sub_all_actions_present"));
      break;
    case PreviewActionCoverage::allNeedDefault:
      column->addWidget(buildActionSelector(
          zhOrEn("请为整份订阅选择动作:", "Choose an action for the whole subscription:"),
          zhOrEn("此订阅为纯列表 (无内嵌动作), 整份将应用所选动作。",
                 "This subscription is a plain list (no inline actions); the chosen action applies to the entire "
                 "subscription.")));
      break;
    case PreviewActionCoverage::mixed: {
      // Direct 40, proxy 50, block 10 and unspecified 20 give 100 with an action and 20 without.
      // These are written in full, not in the compact form of the header.
      const std::string x = std::to_string(b.direct + b.proxy + b.block);
      const std::string y = std::to_string(b.unspecified);
      column->addWidget(buildActionSelector(
          zhOrEn("无动作 entry 的默认动作:", "Default action for entries without one:"),
          zh ? addText("已识别 " + x + " 条自带动作 / " + y + " 条无动作。此默认仅覆盖无动作的 entry。")
             : addText("Detected " + x + " entries with an action and " + y +
                 " without one. This default only applies to entries without an action.")));
      break;
    }
  }
  // Independent of the coverage case above, so the notice can follow any of the three.
  if (preview_->truncated) {
    column->addWidget(wrapped(zhOrEn("上游 > 200,000 条已截断", "Upstream exceeded 200,000 entries and was truncated"),
                              view, "rule_sub_truncated"));
  }
  return view;
}

// There is no breakdown to judge by here, so the selector is always offered.
QWidget* RuleSubAddDialog::buildFallbackView() {
  auto* view = new QWidget(this);
  view->setObjectName(QStringLiteral("rule_subscription_legacy_fallback"));
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(wrapped(zhOrEn("当前服务端暂不支持预览，但仍支持订阅地址导入。选择默认动作后，服务端会直接下载并解析该地址。",
                                   "This server does not support previews yet, but it can still import subscription "
                                   "URLs. Choose a default action and the server will download and parse the URL "
                                   "directly."),
                            view));
  column->addWidget(buildActionSelector(zhOrEn("无内嵌动作时默认如何处理：", "Default action:"),
                                        zhOrEn("仅用于订阅中没有明确动作的条目。",
                                               "Used only for entries without an explicit action.")));
  return view;
}

// The list of causes is fixed and appears for each failure, whatever errorText_ says, and for a
// failed add as well as a failed preview.
QWidget* RuleSubAddDialog::buildFailureView() {
  auto* view = new QWidget(this);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(wrapped(errorText_ ? addText(*errorText_) : zhOrEn("未知错误", "Unknown error"), view, "rule_sub_add_error"));
  column->addWidget(wrapped(
      zhOrEn("常见原因:\n• URL 不是 HTTPS\n• URL 解析为内网 / loopback IP (安全策略拦截)\n• 上游服务器无响应或返回错误\n"
             "• 规则集格式无法识别(支持 .list / Clash YAML / AutoProxy / 纯域名)\n• 单文件 > 10MB 或解析后 > 200,000 条",
             "Common causes:\n• URL is not HTTPS\n• URL resolves to a private / loopback IP (blocked by security "
             "policy)\n• Upstream server did not respond or returned an error\n• Rule set format not recognized "
             "(supports .list / Clash YAML / AutoProxy / plain domain list)\n• File exceeds 10MB or parses to over "
             "200,000 entries"),
      view));
  return view;
}

// Opens the dialog and gives back the added subscription, or nothing if the user left without a
// completed add. The clock is kept by reference and must outlive the dialog.
QCoro::Task<std::optional<RuleSubscription>> showRuleSubAddDialog(QWidget* context, RuleSubAddOps ops, Clock& clock) {
  // Shared between this coroutine and the finished handler, so the result outlasts the dialog's
  // content.
  auto added = std::make_shared<std::optional<RuleSubscription>>();
  AppDialogBuilder builder = [ops = std::move(ops), &clock, added](AppDialog& dialog) -> QWidget* {
    auto* content = new RuleSubAddDialog(dialog, ops, clock);
    // The content is read as the dialog finishes, while it still exists. After a cancel added()
    // holds no subscription, so the result is empty without a look at the true or false passed to
    // closeWith().
    QObject::connect(&dialog, &QDialog::finished, content, [content, added] { *added = content->added(); });
    return new AppDialogFrame(content, &dialog);
  };
  // A click outside does not dismiss the dialog, so a stray one can't discard typed text or a
  // running step.
  QCoro::Task<std::optional<QVariant>> shown = showAppDialogValue(context, std::move(builder), {.barrierDismissible = false, .barrierColor = std::nullopt});
  const std::optional<QVariant> answer = co_await shown;
  if (!answer) co_return std::nullopt;
  co_return *added;
}

}  // namespace kq
