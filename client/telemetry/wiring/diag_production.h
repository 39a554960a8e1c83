#pragma once
// The diagnostics of the running application: after the first frame, the diagnostic center takes
// the trail's records, a run killed while connected is looked for and this run's marker is kept up
// to date with the tunnel; the clean exit removes it.
#include <functional>

namespace kq {

struct DiagOccurrence;

class DiagProduction {
 public:
  // The pack builder with the upload service: the held occurrences go to it, then it re-plans.
  static void attachUpload(std::function<void(DiagOccurrence)> queuePack, std::function<void()> kick) noexcept;
  // Once per process; never throws.
  static void start() noexcept;
  // Just before the process exits; no marker is left behind.
  static void deleteRunningMarker() noexcept;
};

}  // namespace kq
