#pragma once
// The start-up gate over the process's own services, with the sign-in screen of the account and
// the root shell the desktop makes; its notices are shown over the gate's own view, and the
// device-limit dialog opens the device page through `openDeviceManagement`. Quick-login links come
// from `links` (the start's and later starts'); the start-up recovery's focus trigger watches
// `window`. Either may be null.
#include <functional>

#include "client/account/ui/auth_gate_view.h"
#include "client/foundation/async/shared_task.h"

namespace kq {

class DeepLinkSource;
class WindowManager;

AuthGateView* makeProductionAuthGate(SharedTask<void> prerequisites,
                                     std::function<QWidget*(QWidget* parent, AuthGate& gate)> shell,
                                     std::function<void()> openDeviceManagement, DeepLinkSource* links = nullptr,
                                     WindowManager* window = nullptr, QWidget* parent = nullptr);

}  // namespace kq
