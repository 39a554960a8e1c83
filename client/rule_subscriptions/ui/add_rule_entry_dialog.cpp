/*
 * Builds the form that asks for a host and an action, and turns its answer into a RuleEntry. The
 * form and the coroutine that shows it meet only in the QStringList given to closeWith: the
 * trimmed host first, the action's wire name second. The coroutine hands the builder to
 * showAppDialog, waits for the list and parses the name back into an action; no list becomes
 * nullopt.
 */
#include "client/rule_subscriptions/ui/add_rule_entry_dialog.h"

#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <nlohmann/json.hpp>

#include "client/foundation/text/strings.h"
#include "client/foundation/ui/glyphs.h"
#include "client/rule_subscriptions/ui/rule_entry_row.h"
#include "client/rule_subscriptions/ui/rule_screen_labels.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/dialog_views.h"
#include "client/ui_kit/controls/directional_line_edit.h"
#include "client/ui_kit/theme/app_style_sheet.h"

namespace kq {

// The handlers hold the dialog by reference and the field and button group by pointer. Field,
// group and buttons are all children of content, itself a child of the dialog, so they live and
// die together.
QWidget* buildAddRuleEntryDialog(AppDialog& dialog) {
  const AppPalette palette = AppPalette::of();
  auto* content = new QWidget(&dialog);
  content->setObjectName(QStringLiteral("add_rule_entry_dialog"));
  content->setFixedWidth(360);
  auto* column = new QVBoxLayout(content);
  column->setContentsMargins(24, 20, 24, 16);
  column->setSpacing(12);
  QLabel* title = plainRuleLabel(QStringLiteral("添加规则"), content);
  setThemeRole(title, kRoleDialogTitle);
  column->addWidget(title);
  QLabel* label = plainRuleLabel(QStringLiteral("Host"), content);
  setThemeRole(label, kRoleFieldLabel);
  column->addWidget(label);
  auto* host = new DirectionalLineEdit(content);
  host->setObjectName(QStringLiteral("add_rule_entry_host"));
  host->setPlaceholderText(QStringLiteral("example.com / full:www.example.com / 10.0.0.0/8 / geosite:cn"));
  column->addWidget(host);

  auto* actions = new QHBoxLayout;
  auto* choice = new QButtonGroup(content);
  choice->setExclusive(true);
  const struct {
    RuleEntryAction action;
    Glyph glyph;
    Color color;
  } options[] = {{RuleEntryAction::direct, Glyph::route, palette.success},
                 {RuleEntryAction::proxy, Glyph::globe, palette.brand},
                 {RuleEntryAction::block, Glyph::blocked, palette.danger}};
  for (const auto& option : options) {
    auto* button = new QPushButton(glyphIcon(option.glyph, toQColor(option.color), 16), ruleEntryActionLabel(option.action),
                                   content);
    button->setObjectName(QStringLiteral("add_rule_entry_action_") + QString::fromUtf8(enumWire(option.action).data()));
    button->setCheckable(true);
    // Proxy starts checked, and an exclusive group does not let a click uncheck its checked
    // button, so checkedId() names one of the three actions when the add handler runs.
    button->setChecked(option.action == RuleEntryAction::proxy);
    setThemeRole(button, kRoleOutlined);
    // The enum's number is the button's id in the group; the add handler casts checkedId()
    // straight back to the enum.
    choice->addButton(button, static_cast<int>(option.action));
    actions->addWidget(button);
  }
  column->addLayout(actions);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new AppDialogButton(QStringLiteral("取消"), [&dialog] { dialog.reject(); }, false, false, content);
  cancel->setObjectName(QStringLiteral("add_rule_entry_cancel"));
  auto* add = new AppDialogButton(
      QStringLiteral("添加"),
      [&dialog, host, choice] {
        const std::string text = trimmed(host->text().toStdString());
        if (text.empty()) return;
        const auto action = static_cast<RuleEntryAction>(choice->checkedId());
        dialog.closeWith(QStringList{QString::fromStdString(text), QString::fromUtf8(enumWire(action).data())});
      },
      true, false, content);
  add->setObjectName(QStringLiteral("add_rule_entry_add"));
  // The field starts empty and textChanged comes only with a change, so the first state has to be
  // set by hand.
  add->setEnabled(false);
  QObject::connect(host, &QLineEdit::textChanged, add,
                   [add](const QString& text) { add->setEnabled(!text.trimmed().isEmpty()); });
  buttons->addWidget(cancel);
  buttons->addWidget(add);
  column->addLayout(buttons);
  return content;
}

QCoro::Task<std::optional<RuleEntry>> showAddRuleEntryDialog(QWidget* context) {
  QCoro::Task<std::optional<QStringList>> shown = showAppDialog<QStringList>(context, buildAddRuleEntryDialog);
  const std::optional<QStringList> chosen = co_await std::move(shown);
  // The size check guards the two at() calls below, which rely on the order used in closeWith.
  if (!chosen || chosen->size() != 2) co_return std::nullopt;
  const RuleEntryAction action = parseRuleEntryAction(nlohmann::ordered_json(chosen->at(1).toStdString()));
  co_return RuleEntry(chosen->at(0).toStdString(), action);
}

}  // namespace kq
