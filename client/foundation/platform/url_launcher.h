#pragma once
// Opening a link in the desktop's handler. The widgets layer installs the implementation over the
// toolkit's launcher; tests inject their own.
#include <string>

#include <qcoro/qcorotask.h>

namespace kq {

class UrlLauncher {
 public:
  virtual ~UrlLauncher() = default;
  // True when the launcher reports that something opened it; may throw.
  virtual QCoro::Task<bool> openExternal(std::string url) = 0;
  virtual QCoro::Task<bool> openDefault(std::string url) = 0;
};

}  // namespace kq
