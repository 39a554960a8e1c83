#pragma once
// The confirmation a TUN connect shows when Windows refuses it for want of administrator rights.
#include <string>

namespace kq {

struct TunAdministratorPrompt {
  std::string title;
  std::string message;
  std::string confirmLabel;
  std::string cancelLabel;
  bool operator==(const TunAdministratorPrompt&) const = default;
};

// The prompt's texts in Simplified Chinese or English (the message without its diagnostic line).
TunAdministratorPrompt tunAdministratorPrompt(bool chinese);

}  // namespace kq
