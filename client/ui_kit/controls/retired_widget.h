#pragma once
// Pages and dialogs leaving the screen while an event from them may still run.
class QWidget;

namespace kq {

// Out of its window at once (finders, layouts and assistive tools no longer reach it), deleted
// once the event that may still be running in it has returned.
void retireWidget(QWidget* widget);

}  // namespace kq
