/*
 * Asks what to do about occupied local proxy ports and carries out the answer.
 * handlePortConflict() is the way in: it clears the pending record, awaits
 * showPortConflictDialog(), and then awaits either the ports dialog or useAnotherPort(), which
 * searches, stores and reports in a toast. The choice travels through the dialog as an int and
 * comes back as an optional that is empty after a dismissal. These are coroutines that may resume
 * after the shell widget is gone, so the shell is held in a QPointer and tested again after
 * waiting.
 */
#include "client/settings/ui/port_conflict_dialog.h"

#include <algorithm>

#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtWidgets/QFrame>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/ui/app_toast.h"
#include "client/foundation/ui/glyphs.h"
#include "client/settings/settings_service.h"
#include "client/settings/ui/local_proxy_ports_dialog.h"
#include "client/settings/ui/settings_dialog_parts.h"
#include "client/ui_kit/theme/app_style_sheet.h"
#include "client/ui_kit/controls/app_dialog.h"
#include "client/ui_kit/controls/control_palette.h"
#include "client/ui_kit/controls/feedback_toast.h"

namespace kq {
namespace {

QString conflictText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Keeps the order given, so 21080 and 21081 become "21080, 21081". It serves both the conflict
// message and the toast that names the new ports.
std::string portList(const std::vector<int>& ports) {
  QStringList texts;
  for (int port : ports) texts << QString::number(port);
  return texts.join(QStringLiteral(", ")).toStdString();
}

// The buttons only close the dialog with their choice as an int; acting on it is left to
// handlePortConflict(). The height is fitted last, when the wrapped texts and the button row are
// in place.
QWidget* buildPortConflictDialog(AppDialog& dialog, const PortConflictPrompt& conflict) {
  const AppLocalizations& t = AppLocalizations::of(dialog.locale());
  auto* surface = new QFrame(&dialog);
  QVBoxLayout* column = settingsDialogColumn(surface, dialog, "port_conflict_dialog");
  auto* mark = new QLabel(surface);
  mark->setObjectName(QStringLiteral("port_conflict_icon"));
  mark->setPixmap(tintedGlyph(Glyph::warningMark, toQColor(AppPalette::of().warning), 48, 24, 0.12,
                              surface->devicePixelRatioF()));
  column->addWidget(mark, 0, Qt::AlignHCenter);
  auto* title = dialogText(surface, conflictText(t.localProxyPortInUse()), "port_conflict_title", kRoleDialogTitle);
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  const std::string ports = portList(conflict.ports);
  // A name made of blanks counts as unknown: " \t" is trimmed to nothing, and the message then
  // speaks of another program.
  const std::string owner = trimmed(conflict.ownerName.value_or(std::string()));
  const std::string message =
      owner.empty() ? t.anotherProgramIsUsingLocalProxy(ports) : t.isUsingLocalProxyPortIn(owner, ports);
  auto* text = dialogText(surface, QString::fromStdString(message), "port_conflict_message");
  text->setAlignment(Qt::AlignHCenter);
  column->addWidget(text);
  column->addSpacing(8);
  const DialogActions actions = dialogActions(surface, conflictText(t.changeInSettings()), "port_conflict_open_settings",
                                              conflictText(t.useAnotherPort()), "port_conflict_use_another_port");
  QObject::connect(actions.cancel, &QPushButton::clicked, &dialog,
                   [&dialog] { dialog.closeWith(static_cast<int>(LocalPortConflictChoice::openSettings)); });
  QObject::connect(actions.confirm, &QPushButton::clicked, &dialog,
                   [&dialog] { dialog.closeWith(static_cast<int>(LocalPortConflictChoice::useAnotherPort)); });
  actions.confirm->setDefault(true);
  fitDialogHeight(surface);
  return surface;
}

// Stores free ports in place of the conflicting ones and names the new ones.
QCoro::Task<void> useAnotherPort(QPointer<QWidget> shell, SettingsService& settings, std::vector<int> conflicting,
                                 PortConflictServices services) {
  // Read before the store changes it, since the loop at the end needs the old SOCKS port to tell
  // which listener a conflicting port belonged to.
  const int previousSocks = settings.localSocksPort();
  std::optional<LanProxyCreds> creds;
  // Stored credentials are read only while LAN sharing is on; otherwise the search gets none.
  if (settings.lanProxyEnabled()) {
    QCoro::Task<std::optional<LanProxyCreds>> reading = LanProxyCreds::read(*services.credentials);
    creds = co_await std::move(reading);
  }
  QCoro::Task<std::optional<std::pair<int, int>>> finding =
      findReplacementPorts(settings, services.findFreePort, conflicting, std::move(creds));
  const std::optional<std::pair<int, int>> ports = co_await std::move(finding);
  if (!ports) {
    if (shell) showWarningToast(shell, std::string(AppLocalizations::of(shell->locale()).noFreePortWasFoundChange()));
    co_return;
  }
  try {
    // Both ports go to the store in one call, even when one of them was not in conflict.
    co_await settings.setLocalProxyPorts(ports->first, ports->second);
  } catch (...) {
    // The store refused: the connect's own message already named the port; say that nothing changed.
    if (shell) showErrorWithDiagnosticCode(shell, saveFailedText(shell));
    co_return;
  }
  // The ports are stored by now whether or not the shell is still there; without it only the toast
  // is dropped.
  if (!shell) co_return;
  std::vector<int> moved;
  // A port equal to the old SOCKS port maps to the new SOCKS port, and the others map to the new
  // HTTP port. Repeats collapse: 21080, 21081, 21080 with replacements 30000 and 30001 gives
  // 30000, 30001.
  for (int port : conflicting) {
    const int now = port == previousSocks ? ports->first : ports->second;
    if (std::find(moved.begin(), moved.end(), now) == moved.end()) moved.push_back(now);
  }
  showSuccessSnackBar(shell, AppLocalizations::of(shell->locale()).switchedToLocalProxyPortPoint(portList(moved)));
}

}  // namespace

QCoro::Task<std::optional<LocalPortConflictChoice>> showPortConflictDialog(QWidget* context,
                                                                           PortConflictPrompt conflict) {
  AppDialogBuilder builder = [conflict](AppDialog& dialog) { return buildPortConflictDialog(dialog, conflict); };
  QCoro::Task<std::optional<int>> shown = showAppDialog<int>(context, std::move(builder));
  const std::optional<int> choice = co_await std::move(shown);
  if (!choice) co_return std::nullopt;
  co_return static_cast<LocalPortConflictChoice>(*choice);
}

QCoro::Task<void> handlePortConflict(QWidget* shell, SettingsService& settings, PortConflictPrompt conflict,
                                     PortConflictServices services) {
  // Dropped first, so the record is gone even when there is no shell to ask over or the user
  // dismisses the dialog.
  clearPendingPortConflictPrompt();
  const QPointer<QWidget> shown = shell;
  if (!shown) co_return;
  // useAnotherPort() dereferences this pointer, so an unset one is filled in before it gets there.
  if (!services.credentials) services.credentials = &LanProxyCreds::defaultStorage();
  QCoro::Task<std::optional<LocalPortConflictChoice>> asking = showPortConflictDialog(shell, conflict);
  const std::optional<LocalPortConflictChoice> choice = co_await std::move(asking);
  // The shell may have been destroyed while the dialog was open; a choice made after that is not
  // carried out.
  if (!choice || !shown) co_return;
  if (*choice == LocalPortConflictChoice::openSettings) {
    // The ports dialog stores what is entered by itself, so its answer is not needed here.
    QCoro::Task<bool> editing = showLocalProxyPortsDialog(shown, settings);
    (void)co_await std::move(editing);
    co_return;
  }
  QCoro::Task<void> moving = useAnotherPort(shown, settings, conflict.ports, std::move(services));
  co_await std::move(moving);
}

}  // namespace kq
