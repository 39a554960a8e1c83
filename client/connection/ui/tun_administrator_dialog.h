#pragma once
// The administrator confirmation of a TUN connect, as the app's confirmation dialog.
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/connection/tun_administrator_prompt.h"

namespace kq {

// True only when the user chose the elevated restart; a dismissed dialog or a context that is gone
// counts as cancelled.
QCoro::Task<bool> showTunAdministratorDialog(QWidget* context, TunAdministratorPrompt prompt);

}  // namespace kq
