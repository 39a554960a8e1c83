#pragma once
// Pages and dialogs leaving the screen while an assistive tool may be part way through its walk of
// them. The tool reads a scroll area's child count, then asks for each child by index; hidden in
// between, the area no longer counts its scroll bars, and Qt's scroll area answers an index past
// its end with whatever pointer lies there (the program crashed on it).
class QWidget;

namespace kq {

// For a subtree just hidden: its scroll areas are forgotten by the accessibility layer, so a
// tool's next question about them finds nothing; shown again, they are known afresh.
void forgetHiddenScrollAreas(QWidget* hidden);

// Out of its window at once (finders, layouts and assistive tools no longer reach it), deleted
// once the event that may still be running in it has returned.
void retireWidget(QWidget* widget);

}  // namespace kq
