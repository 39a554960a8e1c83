#include "client/foundation/platform/file_identity.h"

#include <sys/stat.h>

namespace kq {

std::optional<FileIdentity> fileIdentityOf(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev,          st.st_ino,          st.st_size,          st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

bool isFileIdentitySettled(const FileIdentity& identity, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  // Times come from the kernel's coarse clock (a tick of up to 10 ms, lagging `now` by as much),
  // kept in steps of up to 10 ms, or of up to two seconds where a file system keeps whole seconds
  // (both fractions zero); each margin covers the step and the tick.
  const bool wholeSeconds = identity.changedNsec == 0 && identity.modifiedNsec == 0;
  const nanoseconds step = wholeSeconds ? nanoseconds(seconds(3)) : nanoseconds(milliseconds(100));
  const nanoseconds changed = seconds(identity.changedSec) + nanoseconds(identity.changedNsec);
  return changed + step < duration_cast<nanoseconds>(now.time_since_epoch());
}

}  // namespace kq
