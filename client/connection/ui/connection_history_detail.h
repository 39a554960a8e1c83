#pragma once
// One session of the connection history in detail: its fields, the session text and the accessed
// domains, each copyable. A dialog on wide windows, a sheet along the bottom of narrow ones. It
// shows the record it was opened with; later changes of the history do not reach it.
#include <QtWidgets/QWidget>

#include <qcoro/qcorotask.h>

#include "client/connection/traffic_log_record.h"
#include "client/foundation/async/clock.h"

namespace kq {

class AppDialog;

// Completes when the view closes (at once without a context).
QCoro::Task<void> showConnectionHistoryDetail(QWidget* context, TrafficLogRecord record, bool narrow,
                                              Clock& clock = Clock::system());

// The view's content inside its dialog; the window's size bounds it.
QWidget* buildConnectionHistoryDetail(AppDialog& dialog, const TrafficLogRecord& record, bool narrow, QSize window,
                                      Clock& clock);

}  // namespace kq
