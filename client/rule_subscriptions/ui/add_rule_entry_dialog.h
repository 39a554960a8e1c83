#pragma once
// "添加规则": a host and one of the three actions (proxy at first). The host is not checked here;
// the store decides what it is good for.
#include <optional>

#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/rule_subscriptions/rule_entry.h"

namespace kq {

class AppDialog;

// The dialog's content; "添加" closes it with {host, action wire name}.
QWidget* buildAddRuleEntryDialog(AppDialog& dialog);
// The entry to add, none when cancelled or dismissed.
QCoro::Task<std::optional<RuleEntry>> showAddRuleEntryDialog(QWidget* context);

}  // namespace kq
