#pragma once
// Application lifecycle notifications for the transport's background work. The transport sits
// below the shell, so the shell feeds a source and the services register with it. Until the shell
// installs one, the production source refuses registration: nothing is ever paused then.
#include "client/foundation/enums/enum_names.h"
#include "client/foundation/errors/platform_exceptions.h"

namespace kq {

KQ_ENUM(AppLifecycleState, resumed, inactive, hidden, paused, detached);

class AppLifecycleObserver {
 public:
  virtual ~AppLifecycleObserver() = default;
  virtual void onAppLifecycleChanged(AppLifecycleState state) = 0;
};

class AppLifecycleSource {
 public:
  virtual ~AppLifecycleSource() = default;
  // The observer hears every later state. Throws when the source cannot deliver any.
  virtual void registerObserver(AppLifecycleObserver& observer) = 0;
};

// The source while the shell feeds none.
class NoAppLifecycleSource : public AppLifecycleSource {
 public:
  void registerObserver(AppLifecycleObserver&) override {
    throw StateError("application lifecycle notifications not available");
  }
};

}  // namespace kq
