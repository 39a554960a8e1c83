/*
 * Picks the two panel headers out of a response, checks their form and emits them to listeners,
 * and limits how often lane-rules headers may start a refresh. A missing version header emits
 * nothing, but a missing lane-rules header is emitted as an empty one, since the throttle must see
 * it vanish to notice its return. In the throttle, onHeader decides whether a header is news,
 * schedule decides when to act, and fire refreshes and restarts the spacing.
 */
#include "client/lanes/entry_pool_signals.h"

#include <regex>

#include "client/foundation/text/strings.h"

namespace kq {

namespace {

// The name must be passed in lower case. An exact match anywhere in the list beats an earlier key
// that matches only after lower-casing; within one pass the first match wins.
const std::string* headerValue(const ResponseHeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers)
    if (key == name) return &value;
  for (const auto& [key, value] : headers)
    if (toLowerAscii(key) == name) return &value;
  return nullptr;
}

}  // namespace

std::optional<std::string> entryPoolVersionHeader(const ResponseHeaderList& headers) {
  const std::string* value = headerValue(headers, "x-vantel-entry-pool-version");
  if (!value) return std::nullopt;
  std::string text = trimmed(*value);
  if (text.empty() || text.size() > 128) return std::nullopt;
  return text;
}

LaneRulesDigestHeader laneRulesHeaderOf(const ResponseHeaderList& headers) {
  static const std::regex pattern(R"(^([0-9]{1,16})\.([0-9a-f]{16})$)");
  const std::string* value = headerValue(headers, "x-vantel-lane-rules");
  if (!value) return {};
  const std::string text = trimmed(*value);
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return {};
  // The pattern allows at most 16 digits, so even 9999999999999999 fits std::stoll.
  return {std::stoll(m[1].str()), m[2].str()};
}

EntryPoolSignals& EntryPoolSignals::instance() {
  static EntryPoolSignals signals;
  return signals;
}

void EntryPoolSignals::publishEntryPoolVersionHeader(const ResponseHeaderList& headers) {
  if (headers.empty()) return;
  if (auto version = entryPoolVersionHeader(headers)) versions_.emit(std::move(*version));
}

LaneRulesDigestHeader EntryPoolSignals::parseLaneRulesHeader(const ResponseHeaderList& headers) {
  LaneRulesDigestHeader header = laneRulesHeaderOf(headers);
  ++(header.generation ? present_ : absent_);
  laneRules_.emit(header);
  return header;
}

LaneRulesSignalThrottle::LaneRulesSignalThrottle(std::function<bool()> withdrawnProbe,
                                                 std::function<bool()> hotReloadProbe, std::function<void()> refresh,
                                                 Clock& clock)
    : withdrawnProbe_(std::move(withdrawnProbe)),
      hotReloadProbe_(std::move(hotReloadProbe)),
      refresh_(std::move(refresh)),
      clock_(clock) {}

void LaneRulesSignalThrottle::onHeader(const LaneRulesDigestHeader& header) {
  const auto previous = headerPresent_;
  headerPresent_ = header.generation.has_value();
  if (!header.generation) return;
  const bool advanced = !lastGeneration_ || *lastGeneration_ < *header.generation;
  // Holds the highest generation seen, and rises even when hotReloadProbe_ then refuses, so that
  // generation is not news a second time.
  if (advanced) lastGeneration_ = header.generation;
  const bool reappeared = previous.has_value() && !*previous && withdrawnProbe_ && withdrawnProbe_();
  if ((reappeared || advanced) && (!hotReloadProbe_ || hotReloadProbe_())) schedule();
}

void LaneRulesSignalThrottle::schedule() {
  const auto now = clock_.monotonicNow();
  if (lastFire_ && now - *lastFire_ < kSpacing) {
    if (pending_.active()) return;
    // After a refresh at 0 s, a signal at 10 s arms the timer for 50 s; signals until then are
    // absorbed by the pending one.
    const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(kSpacing - (now - *lastFire_));
    pending_ = clock_.singleShot(rest, [this] {
      pending_ = TimerHandle();
      fire(clock_.monotonicNow());
    });
    return;
  }
  fire(now);
}

void LaneRulesSignalThrottle::fire(std::chrono::steady_clock::time_point time) {
  // Set before refresh_ runs, so a signal raised inside it is already spaced from this refresh.
  lastFire_ = time;
  refresh_();
}

}  // namespace kq
