#pragma once
// Scroll areas as assistive tools see them. A tool walks the tree one question at a time: it reads
// a scroll area's child count, then asks for each child by index. Qt 6.4's own interface for a
// scroll area counts its scroll bars' boxes only while they show and answers an index past its
// list with whatever pointer lies there, so a bar that hid between the two questions (content that
// shrank, a page hidden or taken out of its window) crashed the program. Installed, scroll areas
// answer with the plain widget interface instead: it lists the viewport and both boxes, shown or
// not (the tool skips what is not showing), and checks every index.

namespace kq {

// Once per process, after the application object exists; later calls do nothing.
void installScrollAreaAccessibility();

}  // namespace kq
