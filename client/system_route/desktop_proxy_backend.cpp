/*
 * Keeps desktop proxy values as a small list searched by item name, and picks the KDE writing tool
 * by trying to start each candidate in turn.
 */
#include "client/system_route/desktop_proxy_backend.h"

namespace kq {

const std::string* findItem(const ProxyItemValues& values, const std::string& item) {
  // The result points into the list, so a later setItem() that appends can leave it dangling.
  for (const auto& [name, value] : values)
    if (name == item) return &value;
  return nullptr;
}

void setItem(ProxyItemValues& values, const std::string& item, std::string value) {
  for (auto& [name, v] : values) {
    if (name == item) {
      // Replacing in place keeps the item's position, and with it the write order.
      v = std::move(value);
      return;
    }
  }
  values.emplace_back(item, std::move(value));
}

QCoro::Task<std::optional<std::string>> findKdeConfigTool(const LinuxProxyCommand& command) {
  const std::vector<std::string> tools{"kwriteconfig6", "kwriteconfig5"};
  for (const std::string& tool : tools) {
    try {
      std::vector<std::string> arguments{"--version"};
      co_await command.run(tool, std::move(arguments));
      co_return tool;
    } catch (...) {
      // Not installed (or not startable): try the next.
    }
  }
  co_return std::nullopt;
}

}  // namespace kq
