// Entry of the application library; the runner loads this library by absolute path and calls
// kq_app_entry once its hidden host window exists. The entry only composes: each subsystem's
// production wiring, lower layers first, then the start-up body under the top-level guard. What
// escapes an event handler or a channel callback comes back from the runner to the toolkit's and
// the platform's error handlers.
#include "client/account/account_wiring.h"
#include "client/bundles/wiring/bundles_wiring.h"
#include "client/connection/connection_wiring.h"
#include "client/core/core_wiring.h"
#include "client/device/wiring/device_wiring.h"
#include "client/foundation/async/detached.h"
#include "client/lanes/wiring/lanes_wiring.h"
#include "client/routing/routing_wiring.h"
#include "client/rule_subscriptions/wiring/rule_subscriptions_wiring.h"
#include "client/settings/settings_wiring.h"
#include "client/shell/errors/global_error_handlers.h"
#include "client/shell/startup/branding_wiring.h"
#include "client/shell/startup/startup_wiring.h"
#include "client/shell/ui/desktop/desktop_wiring.h"
#include "client/support/wiring/cs_chat_wiring.h"
#include "client/telemetry/wiring/telemetry_wiring.h"
#include "runner/embedding/app_entry.h"

extern "C" __attribute__((visibility("default"))) bool kq_app_entry(const kq::AppEntryContext* context) {
  using namespace kq;
  if (!context || context->version != kAppEntryVersion || !context->hostWindow || !context->messenger) return false;
  wireCore();
  wireRouting();
  wireSettings();
  wireConnection();
  wireLanes();
  wireAirportBranding();
  wireAccount();
  wireSupportChat();
  wireBundles();
  wireRuleSubscriptions();
  wireDevice();
  wireTelemetry();
  if (context->uncaughtErrorHook) {
    *context->uncaughtErrorHook = [](std::exception_ptr error, const char* where) {
      if (std::string_view(where) == "channel") {
        platformErrorHandler(error);
      } else {
        frameworkErrorHandler(error);
      }
    };
  }
  // The guard covers the whole start-up: work detached before the error handlers are installed
  // reports to it as well.
  setDetachedErrorHandler([](std::exception_ptr error, const std::string&) { zoneErrorHandler(error); });
  try {
    AppStartupHooks hooks = wireStartup();
    wireDesktop(hooks, *context, startupIssueSubmitter());
    runAppStartup(std::move(hooks));
  } catch (...) {
    zoneErrorHandler(std::current_exception());
  }
  return true;
}

static_assert(std::is_same_v<decltype(&kq_app_entry), kq::AppEntryFunction>);
