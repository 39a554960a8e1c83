#pragma once
// The transient notices every screen uses. At most one is on screen: a new notice replaces it,
// except an identical one (same type and text), which is dropped while the first is still up.
// The notice goes into the window's overlay (its child "kq_overlay"; for a dialog, that of the
// window it belongs to; else the window itself) as the installed toast view; without one it is a
// floating snack bar with the copy action.
#include <string>

#include "client/foundation/async/clock.h"
#include "client/foundation/ui/notice_type.h"

class QWidget;

namespace kq {

// Nothing when the context is gone.
void showAppToast(QWidget* context, const std::string& text, NoticeType type, Clock& clock = Clock::system());
// An error notice; the message gets its diagnostic line unless it already carries one.
void showErrorWithDiagnosticCode(QWidget* context, const std::string& message, Clock& clock = Clock::system());
// The notice on screen, if any.
QWidget* currentAppToast();

// Puts a diagnostic code text on the clipboard; the calling view shows its own confirmation.
void copyDiagnosticCode(const std::string& code);

}  // namespace kq
