// bramo: keeps one copy per session, creates the hidden host window, loads the application
// library beside it and runs the event loop.
#include "client/foundation/platform/allocator_policy.h"
#include "runner/common/instance_guard.h"
#include "runner/common/utf_text.h"
#include "runner/embedding/app_entry.h"
#include "runner/embedding/local_messenger.h"
#include "runner/embedding/method_channel.h"
#include "runner/linux/app_library_loader.h"
#include "runner/linux/color_scheme_watcher.h"
#include "runner/linux/host_window.h"
#include "runner/linux/instance_server.h"
#include "runner/linux/linux_instance_platform.h"
#include "runner/linux/power_monitor.h"
#include "runner/linux/quit_signals.h"
#include "runner/linux/qt_window_geometry.h"
#include "runner/linux/runner_application.h"
#include "runner/linux/runner_log.h"
#include "runner/linux/runtime_dir.h"

int main(int argc, char** argv) {
  kq::applyAllocatorPolicy();
  // Every argument after the program name, as the application receives it (Qt may strip its own
  // options from argv below).
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(kq::argumentFromBytes(argv[i]));

  kq::RunnerApplication app(argc, argv);

  kq::LinuxInstancePlatform instance(kq::sessionRuntimeDir());
  const kq::GuardResult guard = kq::runInstanceGuard(instance, arguments);
  if (guard.outcome == kq::GuardOutcome::exitDuplicate) return 0;

  kq::LocalMessenger messenger;
  // A signal to quit goes through the application's quit sequence, so the desktop settings it
  // changed are given back before the process ends; without one to take it, the loop just ends.
  kq::MethodChannel signalChannel(messenger, kq::kProcessSignalChannel);
  kq::QuitSignals quitSignals([&signalChannel](const std::string& signal) {
    signalChannel.invokeMethod("quit", kq::EncodableValue(signal), [](const kq::MethodReply& reply) {
      if (reply.kind == kq::MethodReply::Kind::notImplemented) kq::RunnerApplication::quit();
    });
  });
  kq::HostWindow window(kq::Clock::system());

  const kq::LoadedAppLibrary library = kq::loadAppLibrary(kq::runnerDataDir());
  if (!library.entry) {
    kq::runnerDebugLine("[Kindelvar] application library unavailable: " + library.error);
    return 1;
  }
  kq::QtWindowGeometry geometry(&window);
  kq::MethodChannel geometryChannel(messenger, kq::kWindowGeometryChannel);
  geometryChannel.setMethodCallHandler(
      [&geometry](const kq::MethodCall& call, std::unique_ptr<kq::MethodResult> result) {
        kq::handleWindowGeometryCall(geometry, call, *result);
      });

  kq::AppEntryContext context;
  context.arguments = arguments;
  context.messenger = &messenger;
  context.hostWindow = &window;
  context.uncaughtErrorHook = &app.uncaughtErrorHook;
  messenger.setUncaughtErrorHook(&app.uncaughtErrorHook);
  if (!library.entry(&context)) {
    kq::runnerDebugLine("[Kindelvar] the application did not create its view");
    return 1;
  }
  window.start();

  kq::MethodChannel instanceChannel(messenger, kq::kSingleInstanceChannel);
  kq::InstanceServer server(instance.socketPath(), [&window, &instanceChannel](const std::vector<std::string>& args) {
    const kq::ActivationReport report = window.activate();
    kq::runnerDebugLine("[Kindelvar] activated by a later start with " + std::to_string(args.size()) + " argument(s)");
    instanceChannel.invokeMethod("activate", kq::EncodableValue(kq::EncodableList(args.begin(), args.end())));
    return report;
  });
  if (guard.outcome == kq::GuardOutcome::guarded) server.listen();

  kq::PowerMonitor power(messenger);
  kq::ColorSchemeWatcher scheme([&window](kq::ColorScheme s) { window.setDarkTitleBar(s == kq::ColorScheme::dark); });

  const int code = app.exec();
  geometryChannel.setMethodCallHandler({});
  window.releaseContent();
  return code;
}
