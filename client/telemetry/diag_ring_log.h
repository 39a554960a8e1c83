#pragma once
// The diagnostic error trail of this process: the newest 200 error records, each with the build
// fields of the running client. The trail's sealed ring file needs the error-journal key, which
// the secure store does not hold yet; until it does, the records stay in memory only.
#include <functional>
#include <map>
#include <string>

#include "client/foundation/classify/error_trail.h"

namespace kq {

class DiagRingLog final : public DiagTrail {
 public:
  // The build identity ("app_version", "build", "core_version"), read for every record.
  using BuildInfoSource = std::function<std::map<std::string, std::string>()>;

  explicit DiagRingLog(BuildInfoSource buildInfo);

  // Without the error-journal key there is no ring file to append to.
  void persist(const nlohmann::ordered_json&) override {}
  std::map<std::string, std::string> buildInfo() const override;

 private:
  BuildInfoSource buildInfo_;
};

}  // namespace kq
