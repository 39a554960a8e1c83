// The stale core configuration sweep and the JSON text helper.
#include "client/connection/core_config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "client/foundation/text/strings.h"

namespace kq {

namespace fs = std::filesystem;

namespace {

// Our own plain file or folder, judged on the entry itself (lstat), never on a link's target.
bool isOwnEntry(const fs::path& path) {
#ifdef _WIN32
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  return !ec && (fs::is_regular_file(status) || fs::is_directory(status));
#else
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid();
#endif
}

}  // namespace

int sweepStaleCoreConfigs(const fs::path& dir) {
  int removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;  // the listing itself failed: the sweep ends
    const fs::path path = it->path();
    if (path.filename().string().rfind(kStaleCoreConfigPrefix, 0) != 0) continue;
    if (!isOwnEntry(path)) continue;
    std::error_code removeError;
    // remove_all never follows links inside the folder: a link is removed, not its target.
    if (fs::remove_all(path, removeError) != static_cast<std::uintmax_t>(-1) && !removeError) ++removed;
  }
  return removed;
}

std::optional<std::string> toJsonString(const nlohmann::ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    std::string text = trimmed(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
  }
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;  // e.g. a text that is not UTF-8
  }
}

}  // namespace kq
