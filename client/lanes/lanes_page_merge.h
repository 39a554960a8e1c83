#pragma once
// The lanes documents of the pages of one paged entry pool fetch, checked against each other and
// merged into one document for the assembled snapshot.
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace kq {

class EntryLanes;

class LanesPageMerge {
 public:
  LanesPageMerge(bool acceptIpRuleSet, bool acceptRuleSet, EntryLanes* reasons = nullptr);

  // Each page's "ext", in page order.
  void addPage(const nlohmann::ordered_json& ext);
  // None when the merge failed or no page carried lanes.
  std::optional<nlohmann::ordered_json> result() const;
  bool failed() const { return failed_; }

 private:
  nlohmann::ordered_json shapeOf(const nlohmann::ordered_json& lanes) const;
  EntryLanes& reasons() const;

  bool acceptIpRuleSet_;
  bool acceptRuleSet_;
  EntryLanes* reasons_;
  std::optional<nlohmann::ordered_json> shape_;
  std::optional<nlohmann::ordered_json> ruleSet_;
  std::optional<nlohmann::ordered_json> ipRuleSet_;
  nlohmann::ordered_json members_ = nlohmann::ordered_json::object();
  std::set<std::string> conflictingPools_;
  bool failed_ = false;
};

// Objects equal when their key sets and values are; lists position by position.
bool deepEqual(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace kq
