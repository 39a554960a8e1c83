#pragma once
// The two agreements a quick-login link asks for: signing in with a one-time link on a signed-out
// client, and letting a desktop finish its QR sign-in on a signed-in one. Both answer true only
// when confirmed; a dismissal is a no.
#include <string>

#include <qcoro/qcorotask.h>

class QWidget;

namespace kq {

QCoro::Task<bool> confirmTokenLoginDialog(QWidget* context);
// `deviceInfo` is what the link says of the desktop, sanitised and unverified; "" for nothing.
QCoro::Task<bool> confirmDesktopLoginDialog(QWidget* context, bool external, std::string deviceInfo);

}  // namespace kq
