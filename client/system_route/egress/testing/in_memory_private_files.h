#pragma once
// The journal's file layer over a map in memory, for tests of the journal worker: the same
// contract as the platform layer (per-file lock, bounded reads, whole-file replace with read-back,
// clear) without a disk, plus a hook to fail any step and a way to make an install read back wrong.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/system_route/egress/egress_journal.h"
#include "client/system_route/egress/private_file_layer.h"

namespace kq::test {

class InMemoryEgressFileStore {
 public:
  // Called before each step with its name ("lock", "read", "install", "clear") and the target; a
  // throw fails the step as a layer failure would.
  using StepHook = std::function<void(std::string_view step, const std::string& path)>;

  std::optional<std::string> get(const std::string& path) const;
  void put(const std::string& path, std::string bytes);
  std::vector<std::string> paths() const;
  void setStepHook(StepHook hook);
  // The next install stores other bytes than it was given, so its read-back differs.
  void corruptNextInstall();
  // Installs that completed (a refused change installs nothing).
  int installs() const;

  // Used by the layer.
  std::mutex& lockFor(const std::string& path);
  void step(std::string_view name, const std::string& path) const;
  void install(const std::string& path, std::string_view bytes);
  void erase(const std::string& path);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::unique_ptr<std::mutex>> locks_;
  StepHook hook_;
  bool corruptNext_ = false;
  int installs_ = 0;
};

std::unique_ptr<EgressPrivateFiles> makeInMemoryEgressPrivateFiles(std::shared_ptr<InMemoryEgressFileStore> store);
// A journal factory whose workers all share `store`.
EgressPrivateFilesFactory inMemoryEgressFiles(std::shared_ptr<InMemoryEgressFileStore> store);

}  // namespace kq::test
