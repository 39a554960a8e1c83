#pragma once
// The scrolling of pages and dialogs: a frameless area that scrolls its content up and down only,
// the content as wide as the area, the background of what lies behind showing through.
#include <QtWidgets/QScrollArea>

namespace kq {

QScrollArea* verticalScrollArea(const QString& key, QWidget* parent, QWidget* content = nullptr);

}  // namespace kq
