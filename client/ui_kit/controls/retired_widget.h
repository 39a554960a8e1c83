#pragma once
// Retiring a widget while an event that came from it may still be running: out of its window at
// once (finders, layouts and assistive tools no longer reach it), deleted once that event has
// returned.
class QWidget;

namespace kq {

void retireWidget(QWidget* widget);

}  // namespace kq
