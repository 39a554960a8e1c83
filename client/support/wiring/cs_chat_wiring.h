#pragma once
// The chat's production wiring: the service reads the session, the airport and the panel's
// actions, its images travel over the V3 transport, and the chat page's start reads the device and
// the last connect failure. Runs after the account's wiring.
#include "client/support/cs_chat_screen_state.h"

namespace kq {

void wireSupportChat();
// What the chat page's start reads in production (its shrink step is the page's own).
CsChatContext productionCsChatContext();

}  // namespace kq
