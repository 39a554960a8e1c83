/*
 * Asks whether to delete an entry, in Chinese or English as the context widget dictates, and hands
 * the awaiting caller a plain yes or no.
 */
#include "client/rule_subscriptions/ui/rule_entry_delete_confirm.h"

#include "client/foundation/ui/ui_language.h"
#include "client/rule_subscriptions/rule_entry.h"
#include "client/ui_kit/controls/app_dialog.h"

namespace kq {

QCoro::Task<bool> confirmRuleEntryDelete(const RuleEntry& entry, QWidget* context) {
  const bool zh = isChineseUi(context);
  // The host is outside text: it stands in the message as written.
  const QString host = QString::fromStdString(entry.host());
  // Only one arg() call is made, so a host that itself contains %1 is not substituted again.
  const QString message = zh ? QStringLiteral("确定删除“%1”吗？此更改会同步到云端。").arg(host)
                             : QStringLiteral("Delete “%1”? This change will be synced to the cloud.").arg(host);
  QCoro::Task<std::optional<bool>> asked =
      showConfirmDialog(context, zh ? QStringLiteral("删除规则") : QStringLiteral("Delete rule"), message, Glyph::trash,
                        zh ? QStringLiteral("删除") : QStringLiteral("Delete"),
                        zh ? QStringLiteral("取消") : QStringLiteral("Cancel"), true);
  // The entry is not read past this point.
  const std::optional<bool> answer = co_await asked;
  // A dialog closed without a choice counts as a refusal.
  co_return answer.value_or(false);
}

}  // namespace kq
