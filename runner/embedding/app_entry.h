#pragma once
// The contract between the runner and the application library: the library exports one C
// function named kAppEntrySymbol of type AppEntryFunction. The runner calls it once, on the UI
// thread, after its host window exists and before the event loop runs. Both sides are built from
// this source tree with the same compiler, so C++ types may cross.
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "runner/embedding/binary_messenger.h"

class QWidget;

namespace kq {

inline constexpr int kAppEntryVersion = 2;
inline constexpr char kAppEntrySymbol[] = "kq_app_entry";

// Channel names shared by both sides.
inline constexpr char kWindowGeometryChannel[] = "com.kindelvar.app/windows_window_geometry";
inline constexpr char kDesktopPowerChannel[] = "com.kindelvar.app/desktop_power";
// Runner to application: "activate" with the arguments (list of strings) of a later start.
inline constexpr char kSingleInstanceChannel[] = "com.kindelvar.app/single_instance";
// Runner to application: "quit" with the name of the signal that asked the process to end
// ("SIGTERM", "SIGINT", "SIGHUP"). The application answers at once and ends the process itself once
// its quit sequence is done; a "not implemented" answer leaves the runner to end its event loop.
inline constexpr char kProcessSignalChannel[] = "com.kindelvar.app/process_signal";

// Receives what escapes an event handler or a slot ("event") or a channel callback ("channel").
// The runner keeps going after it returns.
using UncaughtErrorHook = std::function<void(std::exception_ptr error, const char* where)>;

struct AppEntryContext {
  int version = kAppEntryVersion;
  std::vector<std::string> arguments;  // after the program name, UTF-8 ("" for invalid ones)
  BinaryMessenger* messenger = nullptr;
  QWidget* hostWindow = nullptr;       // hidden until the application or the fallback shows it
  UncaughtErrorHook* uncaughtErrorHook = nullptr;  // the application stores its handler here
};

// Returns true when the application put its view into the host window.
using AppEntryFunction = bool (*)(const AppEntryContext* context);

}  // namespace kq
