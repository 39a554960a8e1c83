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
// The snack-bar form of a notice, at the bottom of the context's window: the type's badge, the
// message and, when the message names a diagnostic identifier, the copy action; it replaces the
// snack bar shown and stays for the type's display time. Nothing without a context.
QWidget* showNoticeSnackBar(QWidget* context, const std::string& message, NoticeType type,
                            Clock& clock = Clock::system());
// The overlay notices and banners go into: the "kq_overlay" of the context's window, else that of
// the window owning it (a dialog's caller); none without one.
QWidget* appOverlay(const QWidget* context);
// An error notice; the message gets its diagnostic line unless it already carries one.
void showErrorWithDiagnosticCode(QWidget* context, const std::string& message, Clock& clock = Clock::system());
// The notice on screen, if any.
QWidget* currentAppToast();

// Puts a diagnostic code text on the clipboard; the calling view shows its own confirmation.
void copyDiagnosticCode(const std::string& code);

}  // namespace kq
