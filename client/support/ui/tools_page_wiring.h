#pragma once
// The production tools page: the system resolver, interfaces and programs, the platform's
// connectivity, the app's TLS clients for the public IP and the speed test, the build's default
// targets and the entry pool's network card.
#include "client/support/ui/tools_page.h"
#include "client/support/ui/tools_page_frame.h"

namespace kq {

// The debug access over the airport, the login generation, the device id and the panel's 2FA check.
DebugAccessParts productionDebugAccessParts();
ToolsPageParts productionToolsPageParts();
// The frame's content: a production tools page for the frame's width.
ToolsPageFrame::Content productionToolsPageContent();

}  // namespace kq
