#pragma once
// The question before a rule entry is deleted (its button or its swipe): the deletion reaches the
// panel, so it is asked for every time.
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

namespace kq {

class RuleEntry;

// True only when the user confirms; cancel and every other way of closing give false.
QCoro::Task<bool> confirmRuleEntryDelete(const RuleEntry& entry, QWidget* context);

}  // namespace kq
