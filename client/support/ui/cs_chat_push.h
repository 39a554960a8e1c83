#pragma once
// The standalone chat screen pushed over the app, as the profile page's support row opens it: it
// covers the root app's page (the window when there is none) and follows its size; its back button
// closes it.
#include <optional>
#include <string>

#include "client/support/ui/cs_chat_screen.h"

namespace kq {

CsChatScreen* pushCsChatScreen(QWidget* context, CsChatService& service, CsChatContext chatContext,
                               std::optional<std::string> nodeName = std::nullopt, Clock& clock = Clock::system());

}  // namespace kq
