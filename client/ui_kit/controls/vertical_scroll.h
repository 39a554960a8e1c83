#pragma once
// The scrolling of pages and dialogs: a frameless area that scrolls its content up and down only,
// the content as wide as the area, the background of what lies behind showing through.
#include <QtWidgets/QScrollArea>

namespace kq {

QScrollArea* verticalScrollArea(const QString& key, QWidget* parent, QWidget* content = nullptr);
// An area of the caller's own kind (one that pulls to refresh), set up the same way.
QScrollArea* verticalScrollArea(QScrollArea* made, const QString& key, QWidget* content);

// The same area for a dialog's body, as wide as its parent: it asks for the whole height its
// content needs at that width, and scrolls only when the window leaves less room.
QScrollArea* dialogBodyScrollArea(const QString& key, QWidget* parent, QWidget* content);

}  // namespace kq
