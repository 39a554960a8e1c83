#pragma once
// The diagnostics of the running application: after the first frame, the diagnostic center takes
// the trail's records, a run killed while connected is looked for and this run's marker is kept up
// to date with the tunnel; the clean exit removes it.
namespace kq {

class DiagProduction {
 public:
  // Once per process; never throws.
  static void start() noexcept;
  // Just before the process exits; no marker is left behind.
  static void deleteRunningMarker() noexcept;
};

}  // namespace kq
