#pragma once
// The GNOME proxy settings through GIO's settings API in this process, so a state read or a write
// costs no gsettings child. It reaches the settings only where the gsettings commands, started with
// the same environment overrides, would see the same store: the keyfile backend (its file under the
// given XDG_CONFIG_HOME) or this process's own default backend (dconf) when the overrides change
// nothing GIO has already read from the environment, and only while the gsettings on PATH is
// GLib's own. The memory backend keeps nothing for other programs, so it is never used here. Values are GVariant text as gsettings prints and takes it.
// The calls block (file or session-bus writes): run them on a worker.
#include <map>
#include <optional>
#include <memory>
#include <string>

#include "client/foundation/platform/child_process.h"

namespace kq {

class GioProxySettings {
 public:
  struct Store;

  // The settings the gsettings commands with these environment overrides use, when GIO in this
  // process reaches that store and finds the proxy schemas; none otherwise.
  static std::shared_ptr<const GioProxySettings> open(const ProcessEnvironment& overrides);

  explicit GioProxySettings(std::unique_ptr<Store> store);
  ~GioProxySettings();
  GioProxySettings(const GioProxySettings&) = delete;
  GioProxySettings& operator=(const GioProxySettings&) = delete;

  // Whether the variables that steer the commands to their store still hold what they held at open:
  // a command reads them at each run, this process's GIO only once.
  bool stillTheCommandsStore() const;

  // "schema key" → printed value for every key of the proxy schemas, read afresh from the store
  // (the form of `gsettings list-recursively`).
  std::map<std::string, std::string> listing() const;
  // Sets one key from its GVariant text and waits until the store has it. Fails with
  // SystemProxyException when the text does not fit the key or the store refuses it.
  void set(const std::string& schema, const std::string& key, const std::string& value) const;

 private:
  std::unique_ptr<Store> store_;
  std::map<std::string, std::optional<std::string>> steering_;  // as this process held them at open
};

}  // namespace kq
