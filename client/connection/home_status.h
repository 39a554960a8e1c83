#pragma once
// The words of the home screen's status block and of the brand's accessibility label: the status
// text and its dot, and the status message under it with its diagnostic code.
#include <optional>
#include <string>

#include "client/connection/home_inputs.h"
#include "client/connection/home_tone.h"

namespace kq {

class AppLocalizations;

struct HomeStatusPresentation {
  std::string statusText;  // "..." written as "…"
  HomeTone dotTone = HomeTone::tertiaryText;
  HomeTone textTone = HomeTone::primaryText;
  // The status message when there is one to show (never while connected, never a repeat of the
  // status text), cut after `messageMaxLines` lines.
  std::optional<std::string> message;
  HomeTone messageTone = HomeTone::secondaryText;
  int messageMaxLines = 4;
  std::optional<std::string> diagnosticCode;  // the message's code, which a copy button offers
  std::string copyText;  // what that button puts on the clipboard: the code as mappedErrorText gives it

  static HomeStatusPresentation of(const HomeConnectionStatus& status, const AppLocalizations& texts);
  bool operator==(const HomeStatusPresentation&) const = default;
};

// Every "..." as "…".
std::string withEllipsisCharacter(std::string text);

// The brand's accessibility label: app name + ". " + "Service Status" + ": " + the status word,
// which says "Connected" during an in-place switch.
std::string sidebarServiceStatusLabel(const std::string& appName, const HomeConnectionStatus& status,
                                      const AppLocalizations& texts);

}  // namespace kq
