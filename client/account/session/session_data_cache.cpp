/*
 * Keeps account and panel data in memory, each entry with the time it was stored, and overwrites
 * sensitive text before releasing it. Setters that take a generation refuse one that is no longer
 * current, so an answer requested in an earlier session cannot land in the next. Ending a session
 * runs the hook, raises the generation and drops the account's entries, in that order. Some
 * getters hide expired entries, while others return what is stored and leave the age to a separate
 * check; a periodic sweep removes several kinds of expired entry.
 */
#include "client/account/session/session_data_cache.h"

#include "client/foundation/errors/platform_exceptions.h"
#include "client/secure_storage/auth_answer.h"
#include "client/secure_storage/byte_codec.h"

namespace kq {

using Json = nlohmann::ordered_json;
using namespace std::chrono;

// Works from the inside out: for {"a": ["x"]} the text "x" is overwritten first, then the array is
// emptied, then the object. Containers end up empty and a plain value ends up null.
void scrubJsonMap(Json& value) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (member.is_structured() || member.is_string()) scrubJsonMap(member);
      member = nullptr;
    }
    value.clear();
  } else if (value.is_array()) {
    for (Json& element : value) {
      if (element.is_structured() || element.is_string()) scrubJsonMap(element);
      element = nullptr;
    }
    value.clear();
  } else {
    // The reference reaches the string's own buffer; a copy would be wiped while the original
    // stayed in memory.
    if (value.is_string()) wipe(value.get_ref<std::string&>());
    value = nullptr;
  }
}

namespace {

// A reset alone would release the memory with the text still in it.
void wipeText(std::optional<std::string>& text) {
  if (text) wipe(*text);
  text.reset();
}

}  // namespace

SessionDataCache::SessionDataCache(Clock& clock) : clock_(clock), random_(std::random_device{}()) {
  // The callback captures this, so the cache must stay at one address while the timer runs.
  sweepTimer_ = clock_.periodic(duration_cast<milliseconds>(kSweepInterval), [this] { sweep(); });
}

SessionDataCache& SessionDataCache::instance() {
  // The object is never deleted, so code that runs during static destruction can still use it.
  static SessionDataCache* const cache = new SessionDataCache(Clock::system());
  return *cache;
}

// --- generation ---

std::int64_t SessionDataCache::nextGeneration() {
  // If the generation was 4, this makes it 5 and returns 5, the number the new session hands to
  // the setters.
  invalidate();
  return generation();
}

// The hook comes first, while the old generation and entries are still in place. The generation
// rises before the entries go, so a late answer with the old number is refused. Notices and the
// airport configuration stay.
void SessionDataCache::invalidate() {
  runSessionEndHook();
  generation_.fetch_add(1, std::memory_order_acq_rel);
  userId_.reset();
  dropAccountEntries();
}

// Goes further than invalidate by dropping the notices and the airport configuration too.
void SessionDataCache::clearAll() {
  runSessionEndHook();
  generation_.fetch_add(1, std::memory_order_acq_rel);
  dropAccountEntries();
  notices_.reset();
  airportConfig_.reset();
}

// The throwing counterpart of the setters, which answer an outdated generation with false.
void SessionDataCache::expectGeneration(std::int64_t generation) const {
  if (!isCurrent(generation)) throw SessionGenerationChangedError();
}

void SessionDataCache::runSessionEndHook() {
  if (!sessionEndHook_) return;
  try {
    sessionEndHook_();
  } catch (...) {
    // The account must end all the same.
    appLog("[SessionDataCache] the session-end hook failed");
  }
}

void SessionDataCache::dropAccountEntries() {
  clearNodes();
  clearSubscription();
  clearSubscriptionUrl();
  scrubAndDrop(userInfo_);
  scrubAndDrop(subscriptionInfo_);
  scrubAndDrop(inviteInfo_);
  devices_.reset();
  devicesAt_.reset();
  capabilities_.reset();
}

// The value is scrubbed in place, before the reset gives up its memory.
void SessionDataCache::scrubAndDrop(std::optional<Stamped>& entry) {
  if (!entry) return;
  scrubJsonMap(entry->value);
  entry.reset();
}

bool SessionDataCache::fresh(Time at, microseconds lifetime) const {
  // A clock that stepped back gives a negative age: fresh until the lifetime has passed again.
  return clock_.now() - at <= lifetime;
}

// --- user info, user id, capabilities ---

bool SessionDataCache::setUserInfo(const Json& user, std::int64_t generation) {
  // The shape is checked before the generation, so malformed data throws even when it belongs to
  // an ended session.
  if (!user.is_object()) throw FormatException("user information is not an object");
  if (!isCurrent(generation)) return false;
  if (userInfo_) scrubJsonMap(userInfo_->value);
  userInfo_ = Stamped{user, clock_.now()};
  // When no id can be taken from the new data, the earlier one is kept.
  if (auto id = extractUserId(user)) userId_ = std::move(id);
  return true;
}

// Reading an expired entry also scrubs it, so this getter is not const. The caller gets a copy,
// which later scrubbing here does not reach.
std::optional<Json> SessionDataCache::userInfo() {
  if (!userInfo_) return std::nullopt;
  if (!fresh(userInfo_->at, kUserInfoLifetime)) {
    scrubAndDrop(userInfo_);
    return std::nullopt;
  }
  return userInfo_->value;
}

bool SessionDataCache::setUserId(const Json& id, std::int64_t generation) {
  if (!isCurrent(generation)) return false;
  // Wrapping the id as {"id": ...} lets the same extraction decide what is usable here and in
  // setUserInfo.
  std::optional<std::string> usable = extractUserId(Json{{"id", id}});
  if (!usable) return false;
  userId_ = std::move(usable);
  return true;
}

bool SessionDataCache::setCapabilities(const Json& caps, std::int64_t generation) {
  if (!caps.is_object()) throw FormatException("panel capabilities are not an object");
  // A missing version is accepted; only one that is present and not an integer is rejected.
  if (const auto version = caps.find("_v"); version != caps.end() && !version->is_number_integer())
    throw FormatException("panel capability version \"_v\" is not an integer");
  if (!isCurrent(generation)) return false;
  capabilities_ = caps;
  return true;
}

// Unknown names and missing capabilities count as false, but a value of another type throws;
// asking for "_v" itself would, as it is an integer.
bool SessionDataCache::hasCapability(std::string_view name) const {
  if (!capabilities_) return false;
  const auto found = capabilities_->find(name);
  if (found == capabilities_->end()) return false;
  if (!found->is_boolean()) throw FormatException("a panel capability is not a boolean");
  return found->get<bool>();
}

// --- node list and subscription content ---

milliseconds SessionDataCache::randomLifetime() {
  // The offset runs from 0 to twice the jitter and is shifted down by one jitter. With a base of
  // 30 and a jitter of 5, offsets 0 to 10 give lifetimes of 25 to 35. The count is read as
  // milliseconds, so the jitter constant must be in that unit.
  std::uniform_int_distribution<std::int64_t> offset(0, 2 * kContentJitter.count());
  return kContentLifetime - kContentJitter + milliseconds(offset(random_));
}

void SessionDataCache::setNodes(std::vector<ServerNode> list, std::optional<Time> at) {
  // A caller can pass the time the list was really obtained, and its age counts from there. The
  // lifetime is drawn once per entry, so repeated staleness checks agree on the limit.
  nodes_ = NodeEntry{std::move(list), at.value_or(clock_.now()), randomLifetime()};
}

std::optional<std::vector<ServerNode>> SessionDataCache::nodes() const {
  if (nodesStale()) return std::nullopt;
  return nodes_->list;
}

// Returns the list at any age, for callers that prefer old nodes to none.
std::optional<std::vector<ServerNode>> SessionDataCache::storedNodes() const {
  if (!nodes_) return std::nullopt;
  return nodes_->list;
}

bool SessionDataCache::nodesStale() const { return !nodes_ || !fresh(nodes_->at, nodes_->lifetime); }

void SessionDataCache::clearNodes() { nodes_.reset(); }

void SessionDataCache::setSubscription(std::string body, std::optional<std::string> etag,
                                       std::optional<std::string> identityKey, std::optional<Time> at) {
  // Clearing first wipes the old body and etag, which plain assignment would not do.
  clearSubscription();
  subscription_ = SubscriptionEntry{std::move(body), std::move(etag), std::move(identityKey), at.value_or(clock_.now()),
                                    randomLifetime()};
}

std::optional<std::string> SessionDataCache::subscription() const {
  // An expired entry is hidden but kept, so storedSubscription can still return it and
  // touchSubscription can revive it.
  if (!subscription_ || !fresh(subscription_->at, subscription_->lifetime)) return std::nullopt;
  return subscription_->body;
}

std::optional<std::string> SessionDataCache::storedSubscription() const {
  if (!subscription_) return std::nullopt;
  return subscription_->body;
}

std::optional<std::string> SessionDataCache::subscriptionFor(std::string_view identityKey) const {
  // An entry stored without an identity key matches no key, not even an empty one.
  if (!subscription_ || subscription_->identityKey != identityKey) return std::nullopt;
  return subscription();
}

std::optional<std::string> SessionDataCache::etagFor(std::string_view identityKey) const {
  // The etag is given out only while the body it describes is fresh and belongs to the same
  // identity.
  if (!subscriptionFor(identityKey)) return std::nullopt;
  return subscription_->etag;
}

void SessionDataCache::touchSubscription(std::string_view identityKey) {
  // Restarts the age but keeps the drawn lifetime, even for an expired entry: with a lifetime of
  // 30, one stored at 0 and touched at 40 is fresh until 70.
  if (subscription_ && subscription_->identityKey == identityKey) subscription_->at = clock_.now();
}

void SessionDataCache::clearSubscription() {
  if (!subscription_) return;
  wipe(subscription_->body);
  wipeText(subscription_->etag);
  subscription_.reset();
}

// --- subscription URL, airport configuration ---

void SessionDataCache::setSubscriptionUrl(std::string url) {
  clearSubscriptionUrl();
  subscriptionUrl_.emplace(std::move(url), clock_.now());
}

std::optional<std::string> SessionDataCache::subscriptionUrl() {
  if (!subscriptionUrl_) return std::nullopt;
  if (!fresh(subscriptionUrl_->second, kSubscriptionUrlLifetime)) {
    clearSubscriptionUrl();
    return std::nullopt;
  }
  return subscriptionUrl_->first;
}

void SessionDataCache::clearSubscriptionUrl() {
  // The URL carries the subscription's secret.
  if (subscriptionUrl_) wipe(subscriptionUrl_->first);
  subscriptionUrl_.reset();
}

void SessionDataCache::setAirportConfig(const Json& config, std::optional<Time> at) {
  airportConfig_ = Stamped{config, at.value_or(clock_.now())};
}

std::optional<Json> SessionDataCache::airportConfig() const {
  if (!airportConfig_) return std::nullopt;
  return airportConfig_->value;
}

void SessionDataCache::clearAirportConfig() { airportConfig_.reset(); }

// --- subscription summary, notices, invitation, devices ---

bool SessionDataCache::setSubscriptionInfo(const Json& info, std::optional<std::int64_t> generation) {
  // Without a generation the check is skipped and the value is always stored.
  if (generation && !isCurrent(*generation)) return false;
  if (subscriptionInfo_) scrubJsonMap(subscriptionInfo_->value);
  subscriptionInfo_ = Stamped{info, clock_.now()};
  return true;
}

// Age is not checked here; isSubscriptionInfoStale tells it. An expired summary can still be
// returned until the next sweep scrubs it.
std::optional<Json> SessionDataCache::subscriptionInfo() const {
  if (!subscriptionInfo_) return std::nullopt;
  return subscriptionInfo_->value;
}

bool SessionDataCache::isSubscriptionInfoStale() const {
  return !subscriptionInfo_ || !fresh(subscriptionInfo_->at, kSubscriptionInfoLifetime);
}

void SessionDataCache::setNotices(std::vector<NoticeItem> list) { notices_.emplace(std::move(list), clock_.now()); }

std::optional<std::vector<NoticeItem>> SessionDataCache::freshNotices() const {
  if (!notices_ || !fresh(notices_->second, kNoticesLifetime)) return std::nullopt;
  return notices_->first;
}

// Expired notices remain available here until the sweep removes them.
std::optional<std::vector<NoticeItem>> SessionDataCache::storedNotices() const {
  if (!notices_) return std::nullopt;
  return notices_->first;
}

void SessionDataCache::setInviteInfo(const Json& info) {
  if (inviteInfo_) scrubJsonMap(inviteInfo_->value);
  inviteInfo_ = Stamped{info, clock_.now()};
}

std::optional<Json> SessionDataCache::inviteInfo() const {
  if (!inviteInfo_) return std::nullopt;
  return inviteInfo_->value;
}

bool SessionDataCache::isInviteInfoStale() const {
  return !inviteInfo_ || !fresh(inviteInfo_->at, kInviteInfoLifetime);
}

void SessionDataCache::scrubSubscriptionInfo() { scrubAndDrop(subscriptionInfo_); }

// Affects the invitation entry alone.
void SessionDataCache::scrubTenMinuteCache() { scrubAndDrop(inviteInfo_); }

void SessionDataCache::setDevices(const Json& list, std::int64_t limit) {
  // The list and its time are set together and dropped together; devices() does not look at the
  // time, so expiry depends on the sweep.
  devices_ = Devices{list, limit};
  devicesAt_ = clock_.now();
}

std::optional<SessionDataCache::Devices> SessionDataCache::devices() const { return devices_; }

// Node list and subscription content are left out, so their stored getters can still return them
// after expiry. The subscription URL is left out too and expires when it is read.
void SessionDataCache::sweep() {
  if (userInfo_ && !fresh(userInfo_->at, kUserInfoLifetime)) scrubAndDrop(userInfo_);
  if (subscriptionInfo_ && !fresh(subscriptionInfo_->at, kSubscriptionInfoLifetime)) scrubAndDrop(subscriptionInfo_);
  if (notices_ && !fresh(notices_->second, kNoticesLifetime)) notices_.reset();
  if (inviteInfo_ && !fresh(inviteInfo_->at, kInviteInfoLifetime)) scrubAndDrop(inviteInfo_);
  if (devicesAt_ && !fresh(*devicesAt_, kDevicesLifetime)) {
    devices_.reset();
    devicesAt_.reset();
  }
}

}  // namespace kq
