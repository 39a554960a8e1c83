#pragma once
// What a running engine changes without a restart: its outbounds, swapped in place under their
// installed tags, and its routing rules. Both reach the engine through its API as the engine's
// own converted messages. A change is all or nothing: when the engine refuses a part, what it had
// before is put back; only when that fails too is the engine left somewhere in between.
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/zuvavoroz/engine_api.h"
#include "native/zuvavoroz/engine_converter.h"

namespace zuv {

// Nothing changed; the message says why.
class ChangeRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The engine refused a part and did not take back what it had before: it may run with a part of
// the change, or without an outbound or rules it had.
class ChangeBroken : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LiveChanges {
 public:
  // `engineConfig`: the configuration the engine was started with.
  LiveChanges(std::shared_ptr<const EngineApi> api, EngineConverter converter, const nlohmann::ordered_json& engineConfig);

  // Each engine outbound replaces the one with its tag, or joins the others under a new tag.
  // `secrets` are kept out of every error text.
  void replaceOutbounds(const std::vector<nlohmann::ordered_json>& outbounds, const std::vector<std::string>& secrets);
  // A copy of the outbound installed as `tag` becomes the "proxy" outbound.
  void makeActive(const std::string& tag, const std::vector<std::string>& secrets);
  // The rules of `routing` (an engine routing section) replace the running ones; the API's rule
  // stays in front of them.
  void replaceRouting(const nlohmann::ordered_json& routing, const std::vector<std::string>& secrets);

  std::vector<std::string> outboundTags() const;  // in the order they were installed
  nlohmann::ordered_json outbounds() const;        // the engine outbounds, in that order

 private:
  ConvertedConfig convert(const nlohmann::ordered_json& config, const std::vector<std::string>& secrets) const;
  void restore(const std::vector<std::string>& tags, const std::vector<std::string>& secrets);

  std::shared_ptr<const EngineApi> api_;
  EngineConverter converter_;
  mutable std::mutex mutex_;
  std::vector<std::string> order_;
  std::map<std::string, nlohmann::ordered_json> outbounds_;  // installed tag -> engine JSON
  nlohmann::ordered_json routing_;                           // the running routing section, API rule included
};

}  // namespace zuv
