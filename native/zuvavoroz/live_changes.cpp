/*
 * Applies outbound and routing changes to a running engine while keeping a JSON copy of what is
 * installed. A change is checked against that copy, converted to engine messages and then sent
 * through the API. The copy is updated only once the engine has taken everything, so until then it
 * is the source for undoing a change that failed part way. One mutex covers both the copy and the
 * API calls: changes run one after another, and readers wait for the one in progress.
 */
#include "native/zuvavoroz/live_changes.h"

#include <algorithm>
#include <optional>

#include "native/zuvavoroz/config_translator.h"
#include "native/zuvavoroz/engine.h"

namespace zuv {
namespace {

using json = nlohmann::ordered_json;

}  // namespace

LiveChanges::LiveChanges(std::shared_ptr<const EngineApi> api, EngineConverter converter, const json& engineConfig)
    : api_(std::move(api)), converter_(std::move(converter)) {
  // The map sorts by tag, so the installation order is kept in a list beside it.
  for (const json& outbound : engineConfig.value("outbounds", json::array())) {
    std::string tag = textOf(outbound, "tag");
    order_.push_back(tag);
    outbounds_[tag] = outbound;
  }
  routing_ = engineConfig.value("routing", json::object());
}

ConvertedConfig LiveChanges::convert(const json& config, const std::vector<std::string>& secrets) const {
  try {
    return converter_.convert(config, secrets);
  } catch (const ConfigError& e) {
    // Fits only before the engine is touched, when nothing has changed yet. The undo paths call
    // the converter directly, because a failure there means something worse than a refusal.
    throw ChangeRefused(e.what());
  }
}

void LiveChanges::replaceOutbounds(const std::vector<json>& outbounds, const std::vector<std::string>& secrets) {
  std::lock_guard lock(mutex_);
  json config = {{"outbounds", json::array()}};
  std::vector<std::string> tags;
  for (const json& outbound : outbounds) {
    std::string tag = textOf(outbound, "tag");
    // Replacing the API's own outbound would cut the channel these changes travel through.
    if (tag.empty() || tag == kApiTag) throw ChangeRefused("outbound \"" + tag + "\" cannot be replaced");
    if (std::find(tags.begin(), tags.end(), tag) != tags.end()) throw ChangeRefused("outbound " + tag + ": given twice");
    // Looked up among the outbounds installed before this call: one that arrives in the same call
    // does not count, so the outbound dialled through has to be installed first.
    if (std::string via = dialerProxyOf(outbound); !via.empty() && !outbounds_.count(via)) {
      throw ChangeRefused("outbound " + tag + ": dials through \"" + via + "\", which is not installed");
    }
    tags.push_back(tag);
    config["outbounds"].push_back(outbound);
  }
  ConvertedConfig converted = convert(config, secrets);
  // Checked for all tags before the first removal, so a gap in the conversion cannot leave the
  // engine half changed.
  for (const std::string& tag : tags) {
    if (!converted.outbounds.count(tag)) throw ChangeRefused("outbound " + tag + ": the engine did not convert it");
  }
  // Remove and add back to back: between the two, new connections for the tag are closed by the
  // engine, never sent elsewhere.
  std::vector<std::string> touched;
  for (const std::string& tag : tags) {
    // Recorded before the API calls, so the undo also covers a tag that was removed but whose
    // replacement was refused.
    touched.push_back(tag);
    std::string error;
    if (outbounds_.count(tag)) error = api_->removeOutbound(tag);
    if (error.empty()) error = api_->addOutbound(converted.outbounds[tag]);
    if (!error.empty()) {
      // The copy still holds the old state here. If "a" is new, "b" is installed and adding "b"
      // fails, the undo removes "a" and puts the old "b" back.
      restore(touched, secrets);
      throw ChangeRefused("outbound " + tag + ": " + redacted(error, secrets));
    }
  }
  for (size_t i = 0; i < tags.size(); ++i) {
    // A replaced tag keeps its place in the order; a new one goes to the end.
    if (!outbounds_.count(tags[i])) order_.push_back(tags[i]);
    outbounds_[tags[i]] = outbounds[i];
  }
}

// Puts back what `tags` were before a change that failed part way: the old outbound where there
// was one, nothing where the tag was new.
void LiveChanges::restore(const std::vector<std::string>& tags, const std::vector<std::string>& secrets) {
  // Expects the mutex to be held by the caller and does not lock it, since it is not recursive.
  json config = {{"outbounds", json::array()}};
  for (const std::string& tag : tags) {
    if (outbounds_.count(tag)) config["outbounds"].push_back(outbounds_.at(tag));
  }
  ConvertedConfig old;
  try {
    // When all the tags were new there is nothing to convert, only to remove.
    if (!config["outbounds"].empty()) old = converter_.convert(config, secrets);
  } catch (const ConfigError& e) {
    throw ChangeBroken(std::string("the engine refused the change and its previous outbounds could not be restored: ") + e.what());
  }
  for (const std::string& tag : tags) {
    // Its error is ignored; whether the undo worked is judged by the add that follows.
    api_->removeOutbound(tag);  // the tag may be gone already
    std::string error = outbounds_.count(tag) ? api_->addOutbound(old.outbounds[tag]) : std::string();
    if (!error.empty()) {
      throw ChangeBroken("the engine refused the change and did not take back outbound " + tag + ": " + redacted(error, secrets));
    }
  }
}

void LiveChanges::makeActive(const std::string& tag, const std::vector<std::string>& secrets) {
  json copy;
  {
    // Held only for the lookup and copy: replaceOutbounds takes the same mutex and would deadlock
    // if it were still locked.
    std::lock_guard lock(mutex_);
    auto it = outbounds_.find(tag);
    if (it == outbounds_.end() || tag == kApiTag) throw ChangeRefused("outbound \"" + tag + "\" not found");
    if (tag == "proxy") return;
    copy = it->second;
  }
  // Only the copy is renamed, so the source outbound stays installed under its own tag.
  copy["tag"] = "proxy";
  replaceOutbounds({copy}, secrets);
}

void LiveChanges::replaceRouting(const json& routing, const std::vector<std::string>& secrets) {
  std::lock_guard lock(mutex_);
  // A missing strategy counts as "AsIs" on both sides, so leaving it out matches an engine started
  // with "AsIs".
  std::string running = routing_.value("domainStrategy", "AsIs");
  std::string asked = routing.value("domainStrategy", "AsIs");
  if (running != asked) {
    throw ChangeRefused("routing: the domain strategy cannot change while the engine runs (running " + running + ", asked " + asked + ")");
  }
  for (const json& rule : routing.value("rules", json::array())) {
    std::string target = textOf(rule, "outboundTag");
    if (!outbounds_.count(target)) throw ChangeRefused("routing: outbound \"" + target + "\" is not installed");
  }
  const json withApi = withApiRule(routing);
  ConvertedConfig converted = convert({{"routing", withApi}}, secrets);
  if (!converted.router) throw ChangeRefused("routing: the engine did not convert the rules");
  if (std::string error = api_->replaceRules(*converted.router); !error.empty()) {
    // The engine empties its table before it builds the new one: put the running rules back.
    std::optional<std::string> previous;
    try {
      previous = converter_.convert({{"routing", routing_}}, secrets).router;
    } catch (const ConfigError&) {
    }
    // No previous rules to send, whether the conversion threw or gave none, counts the same as the
    // engine refusing them.
    if (!previous || !api_->replaceRules(*previous).empty()) {
      throw ChangeBroken("the engine refused the rules and did not take back its previous ones: " + redacted(error, secrets));
    }
    throw ChangeRefused("routing: " + redacted(error, secrets));
  }
  // Stored with the API's rule included, so putting these rules back later keeps the API
  // reachable.
  routing_ = withApi;
}

std::vector<std::string> LiveChanges::outboundTags() const {
  std::lock_guard lock(mutex_);
  return order_;
}

nlohmann::ordered_json LiveChanges::outbounds() const {
  std::lock_guard lock(mutex_);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& tag : order_) {
    const auto it = outbounds_.find(tag);
    if (it != outbounds_.end()) list.push_back(it->second);
  }
  return list;
}

}  // namespace zuv
