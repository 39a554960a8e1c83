#pragma once
// A connect refused because another program holds a local proxy port: the dialog that names the
// ports and, when known, the program, and the shell's answer to the user's choice: the ports
// dialog, or free ports stored in place of the conflicting ones. A running session is left as it
// is; stored ports apply at the next connect. UI thread.
#include <optional>

#include <qcoro/qcorotask.h>

#include "client/connection/port_preflight.h"
#include "client/foundation/enums/settings_enums.h"
#include "client/settings/lan_proxy_creds.h"
#include "client/settings/local_proxy_ports.h"

class QWidget;

namespace kq {

class SettingsService;

// The user's choice; none when the dialog was dismissed.
QCoro::Task<std::optional<LocalPortConflictChoice>> showPortConflictDialog(QWidget* context,
                                                                           PortConflictPrompt conflict);

struct PortConflictServices {
  FreePortFinder findFreePort;                     // the connection service's search
  LanProxyCreds::Storage* credentials = nullptr;   // the secure store when unset
};

// The shell's answer to a recorded conflict: takes the record off the connection service, asks,
// and acts on the choice while `shell` is shown.
QCoro::Task<void> handlePortConflict(QWidget* shell, SettingsService& settings, PortConflictPrompt conflict,
                                     PortConflictServices services);

}  // namespace kq
