/*
 * Chooses the words and tones for the connection status, once for the status block and once for
 * the accessibility label. Both walk the same flags but in a different order, because flags can be
 * set together. The block goes on to tidy the status message, drop it where it adds nothing, and
 * look for a diagnostic code in it.
 */
#include "client/connection/home_status.h"

#include "client/foundation/classify/present_error.h"
#include "client/foundation/l10n/app_localizations.h"
#include "client/foundation/text/strings.h"

namespace kq {
namespace {

std::string text(const AppLocalizations& texts, TextKey key) { return std::string(texts.text(key)); }

}  // namespace

std::string withEllipsisCharacter(std::string value) {
  // The ellipsis takes three bytes in UTF-8, the same as the dots it replaces, so at + 3 is just
  // past it. Four dots become an ellipsis and one dot.
  for (std::size_t at = value.find("..."); at != std::string::npos; at = value.find("...", at + 3)) {
    value.replace(at, 3, "…");
  }
  return value;
}

HomeStatusPresentation HomeStatusPresentation::of(const HomeConnectionStatus& status, const AppLocalizations& texts) {
  HomeStatusPresentation p;
  if (status.disconnecting) {
    p.statusText = text(texts, TextKey::disconnect) + "…";
    p.dotTone = status.cleanupPending ? HomeTone::warning : HomeTone::progress;
  } else if (status.busy) {
    p.statusText = text(texts, TextKey::connecting);
    // Busy while connected is an in-place switch: the text says connecting, but the dot keeps the
    // success tone.
    p.dotTone = status.connected ? HomeTone::success : HomeTone::progress;
  } else if (status.connected) {
    p.statusText = text(texts, TextKey::connected);
    p.dotTone = HomeTone::success;
  } else if (status.error) {
    p.statusText = text(texts, TextKey::error);
    p.dotTone = HomeTone::danger;
  } else {
    p.statusText = text(texts, TextKey::disconnected);
    p.dotTone = HomeTone::tertiaryText;
  }
  p.statusText = withEllipsisCharacter(p.statusText);
  p.textTone = status.error ? HomeTone::danger : HomeTone::primaryText;

  const std::string message = withEllipsisCharacter(trimmed(status.statusMessage));
  // Both sides have had their dots replaced by now, so "Connecting..." counts as a repeat of
  // "Connecting…". Returning here also leaves the diagnostic code and copy text empty.
  if (status.connected || message.empty() || message == p.statusText) return p;
  p.message = message;
  p.messageTone = status.error ? HomeTone::danger : HomeTone::secondaryText;
  p.diagnosticCode = extractDiagnosticCode(message);
  if (p.diagnosticCode) p.copyText = mappedErrorText(message).value_or(*p.diagnosticCode);
  p.messageMaxLines = p.diagnosticCode ? 6 : 4;
  return p;
}

std::string sidebarServiceStatusLabel(const std::string& appName, const HomeConnectionStatus& status,
                                      const AppLocalizations& texts) {
  std::string word;
  // Connected comes before busy here, the reverse of the status block.
  if (status.disconnecting) word = text(texts, TextKey::disconnect) + "…";
  else if (status.connected) word = text(texts, TextKey::connected);
  else if (status.busy) word = text(texts, TextKey::connecting);
  else if (status.error) word = text(texts, TextKey::error);
  else word = text(texts, TextKey::disconnected);
  return appName + ". " + text(texts, TextKey::serviceStatus) + ": " + word;
}

}  // namespace kq
