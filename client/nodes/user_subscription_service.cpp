/*
 * Holds the subscription sources in memory, backed by one entry of the secure store, and works out
 * which of their nodes is the chain exit. A load reads the stored list, merges backup copies into
 * it and then derives the chain flag. Changes edit sources_ and write the whole list again through
 * persist(). Downloads fill nodesBySource_, which chainExitStatus consults before it fetches.
 * Other calls can run while a coroutine is suspended, so entries are copied or found again by id
 * rather than held by pointer across a co_await.
 */
#include "client/nodes/user_subscription_service.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/node_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/errors/storage_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/rhttp_client.h"
#include "client/nodes/share_links.h"
#include "client/nodes/subscription_content.h"
#include "client/routing/proxy_config.h"
#include "client/secure_storage/secure_storage.h"
#include "client/telemetry/log_redactor.h"

namespace kq {

using nlohmann::ordered_json;
using namespace std::chrono;

namespace {

constexpr const char* kTag = "[UserSubscriptionService] ";
constexpr const char* kNotLoaded = "subscription list not loaded";

void log(const std::string& text) { appLog(kTag + text); }

std::string redacted(const std::exception_ptr& error) { return LogRedactor::redact(error); }

UserSubscriptionSource::Time nowMicros(const Clock& clock) { return floor<microseconds>(clock.now()); }

// Rounds down where plain division rounds toward zero: -1500 ms gives -1 - 1 = -2, and 1500 ms
// gives 1.
std::int64_t floorSeconds(std::int64_t ms) { return ms / 1000 - (ms % 1000 < 0 ? 1 : 0); }

// The entries of a stored list, malformed ones skipped with a line each.
std::vector<UserSubscriptionSource> decodeEntries(const ordered_json& list) {
  std::vector<UserSubscriptionSource> out;
  std::size_t skipped = 0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // The try sits inside the loop so that one bad entry costs only itself. Just FormatException
    // counts as a bad entry; another exception ends the whole decode.
    try {
      if (!list[i].is_object())
        throw FormatException("entry " + std::to_string(i) + " is not a Map (" + list[i].type_name() + ")");
      out.push_back(UserSubscriptionSource::fromJson(list[i]));
    } catch (const FormatException& e) {
      log("skipping malformed subscription entry " + std::to_string(i) + ": " + e.message());
      ++skipped;
    }
  }
  if (skipped > 0) {
    log("loaded " + std::to_string(out.size()) + " subscription(s), skipped " + std::to_string(skipped) +
        " malformed entr" + (skipped == 1 ? "y" : "ies"));
  }
  return out;
}

std::string encodeSources(const std::vector<UserSubscriptionSource>& sources) {
  ordered_json list = ordered_json::array();
  for (const auto& source : sources) list.push_back(source.toJson());
  return encodeCompactJson(list);
}

bool anyExit(const std::vector<UserSubscriptionSource>& sources) {
  return std::any_of(sources.begin(), sources.end(), [](const auto& s) { return s.hasChainExit(); });
}

}  // namespace

UserSubscriptionService::UserSubscriptionService(SecureStorage& store, RhttpClient& http, Clock& clock)
    : store_(store), http_(http), clock_(clock) {}

UserSubscriptionService& UserSubscriptionService::instance() {
  static UserSubscriptionService service(SecureStorage::instance(), RhttpClient::instance(), Clock::system());
  return service;
}

std::vector<UserSubscriptionSource> UserSubscriptionService::decodeStored(const std::optional<std::string>& text) {
  if (!text || text->empty()) return {};
  // UTF-8 text never has more UTF-16 units than bytes, so the full count is needed only when the
  // byte size is already over the limit.
  if (text->size() > kMaxStoredUnits) {
    const std::size_t units = utf16Length(*text);
    if (units > kMaxStoredUnits) {
      log("stored payload exceeds " + std::to_string(kMaxStoredUnits / 1'048'576) + " MB (" + std::to_string(units) +
          " bytes); discarding to avoid OOM");
      return {};
    }
  }
  ordered_json value;
  try {
    value = decodeJson(*text);
  } catch (const FormatException& e) {
    log("failed to decode subscriptions JSON (corrupted payload): " + e.message() + "; discarding");
    return {};
  }
  if (!value.is_array()) {
    log(std::string("stored payload is not a JSON list (got ") + value.type_name() + "); discarding");
    return {};
  }
  return decodeEntries(value);
}

// ---- loading -----------------------------------------------------------------------------------

QCoro::Task<void> UserSubscriptionService::ensureLoaded() {
  if (loaded_) co_return;
  co_await loadFlight_.run([this] { return load(); });
}

QCoro::Task<void> UserSubscriptionService::requireLoaded() {
  co_await ensureLoaded();
  if (!loaded_) throw StateError(kNotLoaded);
}

// loaded_ is set as the last step, so a throw on the way leaves the service unloaded and the next
// ensureLoaded runs the whole load again. The merge must come before the chain state, because a
// merged entry may bring the exit from which an absent flag is inferred.
QCoro::Task<void> UserSubscriptionService::load() {
  co_await store_.ensureInitialized();
  const StorageReadResult stored = co_await store_.readWithState(kStorageKey);
  // An absent or unreadable value starts as an empty list, which the backup merge may then fill.
  sources_ = decodeStored(stored.state == StoredValueState::value ? stored.value : std::nullopt);
  co_await restoreFromBackup();
  co_await deriveChainState();
  loaded_ = true;
}

QCoro::Task<void> UserSubscriptionService::waitWhileStorageLocked() {
  while (store_.mode() == StorageKeyMode::locked) co_await store_.waitForUnlock(kStoreWait);
}

QCoro::Task<void> UserSubscriptionService::loadAfterUnlock() {
  for (;;) {
    co_await waitWhileStorageLocked();
    std::exception_ptr failure;
    try {
      co_await ensureLoaded();
      co_return;
    } catch (...) {
      failure = std::current_exception();
    }
    // A handler cannot co_await, so the error is sorted here and the wait follows after the try. A
    // locked store goes back to the lock wait at the top of the loop, a deferred adoption falls
    // through to the sleep, and other errors leave the coroutine.
    try {
      std::rethrow_exception(failure);
    } catch (const SecureStorageLockedException&) {
      continue;
    } catch (const StorageAdoptionDeferred&) {
      // The store has no signal for a settled adoption: wait out the bound before the next try.
    }
    co_await clock_.sleep(kStoreWait);
  }
}

QCoro::Task<void> UserSubscriptionService::runBackgroundMergeRestore() {
  try {
    co_await ensureLoaded();
    co_await store_.awaitPendingWrite();
    // load() calls the merge directly; here it goes through the queue, so that it does not run
    // between the awaits of a chain step queued there.
    co_await enqueue([this] { return restoreFromBackup(); });
  } catch (...) {
    log("Background merge-restore skipped: " + redacted(std::current_exception()));
  }
}

// ---- merge-restore -----------------------------------------------------------------------------

QCoro::Task<void> UserSubscriptionService::restoreFromBackup() {
  std::vector<RestorableBackup> copies;
  SettleView notes;
  // Without the removal notes a deleted entry could come back, so a failed lookup ends the merge.
  // It does not throw, and load() goes on with the list it has.
  try {
    copies = co_await store_.listRestorableBackups(kStorageKey);
    if (copies.empty()) co_return;
    notes = co_await store_.readSettledMarkers(kStorageKey);
  } catch (...) {
    log("Backup lookup failed: " + redacted(std::current_exception()));
    co_return;
  }
  // Notes are kept in whole seconds: an entry counts as removed when a note falls in or after the
  // second it was added.
  const auto latestNote = [&notes](const UserSubscriptionSource& entry) {
    std::optional<std::int64_t> latest;
    // With no tag function an entry cannot be matched to a note, so none counts as noted.
    if (!notes.tagsFor) return latest;
    for (const auto& tag : entry.entryTags()) {
      for (const auto& digest : notes.tagsFor(tag)) {
        const auto it = notes.settled.find(digest);
        if (it != notes.settled.end()) latest = std::max(latest.value_or(it->second), it->second);
      }
    }
    return latest;
  };

  std::int64_t totalHeld = 0;
  // Walks the copies from the end of the list. Once an entry is merged, its id and URL block it in
  // later copies, so the copy visited first wins.
  for (auto copy = copies.rbegin(); copy != copies.rend(); ++copy) {
    ordered_json list;
    try {
      list = decodeJson(copy->text);
    } catch (const FormatException&) {
      continue;
    }
    if (!list.is_array()) continue;

    // Built anew for each copy, because sources_ grew with the copy before and may have changed
    // during the awaits.
    std::set<std::string> ids;
    std::set<std::string> urls;
    bool exitPresent = false;
    for (const auto& source : sources_) {
      ids.insert(source.id);
      urls.insert(trimmed(source.url));
      exitPresent = exitPresent || source.hasChainExit();
    }
    std::vector<UserSubscriptionSource> kept;
    std::int64_t held = 0;
    for (auto& entry : decodeEntries(list)) {
      const std::string url = trimmed(entry.url);
      // Either match makes a duplicate: a known URL under a new id is left out too. Kept entries
      // join both sets below, which also catches repeats within one copy.
      if (ids.count(entry.id) || urls.count(url)) continue;
      const std::int64_t addedSeconds = floorSeconds(entry.addedAtMs());
      // An entry added at 5,400 ms has second 5: a note at 5 keeps it out, a note at 4 does not.
      if (const auto note = latestNote(entry); note && *note >= addedSeconds) continue;
      // A lost note cannot be tied to an entry, so one from the add second or later might mean
      // this one. The entry is then neither merged nor ruled out, only counted as held.
      if (notes.lost && *notes.lost >= addedSeconds) {
        ++held;
        continue;
      }
      ids.insert(entry.id);
      urls.insert(url);
      if (entry.hasChainExit()) {
        // At most one source may carry the exit. One already in the list wins, and the backup
        // entry is merged without its own.
        if (exitPresent) {
          entry.chainExitNodeKey.reset();
          entry.chainExitNodeName.reset();
        }
        exitPresent = true;
      }
      kept.push_back(std::move(entry));
    }
    sources_.insert(sources_.end(), kept.begin(), kept.end());

    if (!kept.empty()) {
      std::exception_ptr writeFailure;
      try {
        // Uses persist() because save() throws while loaded_ is false, as it is when load() runs
        // this merge.
        co_await persist();
      } catch (...) {
        writeFailure = std::current_exception();
      }
      if (writeFailure) {
        log("Merge-restore write failed: " + redacted(writeFailure));
        continue;
      }
    }
    // The copy stays unconsumed, since it still carries entries that were not merged; a later pass
    // can decide on them.
    if (held > 0) {
      totalHeld += held;
      continue;
    }
    bool consumed = false;
    try {
      consumed = co_await copy->restore();
    } catch (...) {
      log("Merge-restore consume failed: " + redacted(std::current_exception()));
    }
    // A consume that failed or was refused is kept for persist(), which tries it again before the
    // next write.
    if (!consumed) pendingConsumes_.push_back(*copy);
    log("Merged " + std::to_string(kept.size()) + " subscription(s) back from a storage backup");
  }

  // Reported once for the whole pass. Held entries do not join the id and URL sets, so one found
  // in two copies counts twice.
  if (totalHeld > 0) {
    store_.status().noteWarning(std::string("merge_held[") + kStorageKey + "]");
    ordered_json fields{{"key", kStorageKey}, {"entries", totalHeld}, {"notes", notes.lostCount}};
    co_await store_.recordStorageEvent("merge_held", std::move(fields));
    log("Merge-restore held " + std::to_string(totalHeld) +
        " entr(ies): removals were noted under a storage key this process does not hold");
  }
}

// ---- saving ------------------------------------------------------------------------------------

QCoro::Task<void> UserSubscriptionService::save() {
  // Before the load sources_ does not yet hold the stored list, and writing it would replace what
  // is stored.
  if (!loaded_) throw StateError(kNotLoaded);
  co_await persist();
}

QCoro::Task<void> UserSubscriptionService::persist() {
  co_await retryPendingConsumes();
  co_await store_.write(kStorageKey, encodeSources(sources_));
}

QCoro::Task<void> UserSubscriptionService::retryPendingConsumes() {
  // The member is emptied first, so a copy added during the awaits lands in the new list and does
  // not disturb this loop. A copy whose restore throws or gives false goes back to pending.
  std::vector<RestorableBackup> pending = std::exchange(pendingConsumes_, {});
  for (auto& copy : pending) {
    bool consumed = false;
    try {
      consumed = co_await copy.restore();
    } catch (...) {
    }
    if (!consumed) pendingConsumes_.push_back(std::move(copy));
  }
}

// ---- sources -----------------------------------------------------------------------------------

UserSubscriptionSource* UserSubscriptionService::findSource(const std::string& id) {
  // The pointer leads into sources_ and holds only until the list changes, so callers finish with
  // it before their next co_await.
  const auto it = std::find_if(sources_.begin(), sources_.end(), [&](const auto& s) { return s.id == id; });
  return it == sources_.end() ? nullptr : &*it;
}

std::vector<std::pair<ServerNode, UserSubscriptionSource>> UserSubscriptionService::personalExitCandidates() const {
  std::vector<std::pair<ServerNode, UserSubscriptionSource>> out;
  for (const auto& source : sources_) {
    const auto nodes = nodesBySource_.find(source.id);
    if (nodes == nodesBySource_.end()) continue;
    for (const auto& node : nodes->second) out.emplace_back(node, source);
  }
  return out;
}

QCoro::Task<std::string> UserSubscriptionService::download(std::string url) {
  HttpHeaders headers{{"User-Agent", kUserAgent}};
  HttpResponseData response = co_await http_.get(std::move(url), std::move(headers));
  // An error page is not a subscription: parsing it would wipe the source's counters and nodes.
  if (response.status < 200 || response.status > 299)
    throw HttpException("subscription download answered status " + std::to_string(response.status));
  std::string body = std::move(response.body);
  co_return body;
}

QCoro::Task<std::vector<ServerNode>> UserSubscriptionService::fetchAndParse(UserSubscriptionSource source) {
  std::vector<ServerNode> nodes;
  std::exception_ptr failure;
  try {
    const std::string url = trimmed(source.url);
    bool record = true;
    if (isShareLinkText(url)) {
      nodes = parseShareLinks(url);
    } else {
      std::string body = co_await download(url);
      // An empty body is not a failure: the call returns no nodes, while those held from an
      // earlier fetch stay.
      record = !body.empty();
      if (record) nodes = co_await parseInWorker(std::move(body));
    }
    if (record) {
      nodesBySource_[source.id] = nodes;
      // Found again by id because source is a copy, and the list may have changed during the
      // download.
      if (UserSubscriptionSource* held = findSource(source.id)) {
        held->nodeCount = static_cast<int>(nodes.size());
        held->lastUpdatedAt = nowMicros(clock_);
      }
      // A failed save fails the whole fetch, although the nodes and counters are already updated
      // in memory.
      co_await save();
      log("Parsed " + std::to_string(nodes.size()) + " nodes from " + source.name);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    log("Failed to fetch subscription " + source.name + ": " + redacted(failure));
    std::rethrow_exception(failure);
  }
  co_return nodes;
}

QCoro::Task<std::vector<ServerNode>> UserSubscriptionService::refreshAll() {
  co_await requireLoaded();
  std::vector<ServerNode> all;
  // The loop runs over a copy, because a change to sources_ during a fetch would invalidate its
  // iterators.
  const std::vector<UserSubscriptionSource> snapshot = sources_;
  for (const auto& source : snapshot) {
    std::exception_ptr failure;
    try {
      auto nodes = co_await fetchAndParse(source);
      all.insert(all.end(), nodes.begin(), nodes.end());
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    log("Refresh failed for " + source.name + ": " + redacted(failure));
    if (const auto held = nodesBySource_.find(source.id); held != nodesBySource_.end())
      all.insert(all.end(), held->second.begin(), held->second.end());
  }
  co_return all;
}

QCoro::Task<void> UserSubscriptionService::addSource(UserSubscriptionSource source) {
  co_await requireLoaded();
  sources_.push_back(std::move(source));
  co_await save();
}

QCoro::Task<void> UserSubscriptionService::removeSource(std::string id) {
  co_await requireLoaded();
  const std::int64_t nowMs = floor<milliseconds>(clock_.now()).time_since_epoch().count();
  // Copied out because the notes below are awaited and sources_ may change meanwhile.
  std::vector<UserSubscriptionSource> removed;
  for (const auto& source : sources_)
    if (source.id == id) removed.push_back(source);
  for (const auto& source : removed) {
    // The note must not be older than the add second, or restoreFromBackup would merge the entry
    // back. With the clock at 4,000 ms and an entry added at 9,500 ms, the note gets second 9
    // rather than 4.
    const std::int64_t seconds = floorSeconds(std::max(nowMs, source.addedAtMs()));
    for (auto tag : source.entryTags()) co_await store_.settleOwnerMergedValue(kStorageKey, std::move(tag), seconds);
  }
  // Dropped only after the notes are written: if one throws, the source stays in the list instead
  // of leaving without a note.
  std::erase_if(sources_, [&](const auto& s) { return s.id == id; });
  nodesBySource_.erase(id);
  co_await save();
}

// ---- chain proxy -------------------------------------------------------------------------------

QCoro::Task<ChainFlag> UserSubscriptionService::readChainFlag() {
  const StorageReadResult read = co_await store_.readWithState(kChainFlagKey);
  if (read.state == StoredValueState::absent) co_return ChainFlag::absent;
  if (read.state == StoredValueState::unreadable || !read.value) co_return ChainFlag::unreadable;
  if (*read.value == "true") co_return ChainFlag::on;
  if (*read.value == "false") co_return ChainFlag::off;
  // Other text counts as unreadable rather than off, so a damaged flag does not quietly turn
  // chaining off.
  co_return ChainFlag::unreadable;
}

QCoro::Task<void> UserSubscriptionService::writeChainFlag(bool enabled) {
  co_await store_.write(kChainFlagKey, enabled ? "true" : "false");
}

QCoro::Task<void> UserSubscriptionService::deriveChainState() {
  const ChainFlag flag = co_await readChainFlag();
  // An unreadable flag is taken as on but unverified. chainExitStatus then throws instead of
  // returning none, which would mean that chaining is off, until an exit is selected or the chain
  // is disabled.
  if (flag == ChainFlag::unreadable) {
    chainEnabled_ = true;
    chainIntentUnverified_ = true;
    co_await store_.recordStorageEvent("chain_flag_unreadable");
    co_return;
  }
  chainIntentUnverified_ = false;
  if (flag != ChainFlag::absent) {
    chainEnabled_ = flag == ChainFlag::on;
    co_return;
  }
  // With no flag stored, a chosen exit in the list implies that chaining is on, and the flag is
  // written so that the next load can read it. With no exit the flag stays absent.
  chainEnabled_ = anyExit(sources_);
  if (chainEnabled_) co_await writeChainFlag(true);
}

QCoro::Task<void> UserSubscriptionService::requireChainState() {
  // Load errors of whatever type are turned into ChainProxyError, so the chain calls report them
  // under one code.
  std::exception_ptr failure;
  try {
    co_await ensureLoaded();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure)
    throw ChainProxyError("chain_storage_unavailable", "Unable to load encrypted chain-proxy state: " + redacted(failure));
  if (!loaded_) throw ChainProxyError("chain_storage_unavailable", "Encrypted chain-proxy state is not initialized.");
}

std::optional<ServerNode> UserSubscriptionService::findExitNode(const UserSubscriptionSource& source,
                                                                const std::vector<ServerNode>& nodes) {
  // Needed before the comparison: a source without an exit key could otherwise match a node that
  // has no key either.
  if (!source.hasChainExit()) return std::nullopt;
  for (const auto& node : nodes)
    if (chainExitKey(node) == source.chainExitNodeKey) return node;
  return std::nullopt;
}

// None is returned in one case only, when chaining is known to be off. Other ways of ending
// without an exit throw, so a broken chain cannot pass for a disabled one.
QCoro::Task<std::optional<ServerNode>> UserSubscriptionService::chainExitStatus(OutboundChainCapability capability) {
  co_await requireChainState();
  if (chainIntentUnverified_) {
    throw ChainProxyError("chain_intent_unverified",
                          "Chain proxy settings could not be read; re-select your exit or turn chain proxy off.");
  }
  if (!chainEnabled_) co_return std::nullopt;
  const auto chosen = std::find_if(sources_.begin(), sources_.end(), [](const auto& s) { return s.hasChainExit(); });
  if (chosen == sources_.end())
    throw ChainProxyError("chain_exit_unavailable", "Chain proxy is enabled but no personal exit selection is available.");
  // Copied because the fetch below suspends, and a change to sources_ would invalidate the
  // iterator.
  const UserSubscriptionSource source = *chosen;
  if (!capability.supportsTcpChain())
    throw ChainProxyError("chain_core_unsupported", "The loaded core does not support fail-closed two-hop TCP chaining.");

  std::optional<ServerNode> exit;
  if (const auto held = nodesBySource_.find(source.id); held != nodesBySource_.end())
    exit = findExitNode(source, held->second);
  // The nodes may not have been fetched since start-up, or the held ones may lack the chosen key,
  // so one fetch is tried before giving up.
  if (!exit) {
    std::exception_ptr failure;
    try {
      exit = findExitNode(source, co_await fetchAndParse(source));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      throw ChainProxyError("chain_exit_unavailable",
                            "Unable to refresh the selected personal chain exit: " + redacted(failure));
    }
  }
  if (!exit) throw ChainProxyError("chain_exit_unavailable", "The selected personal chain exit no longer exists.");
  if (!isChainSafeTcpOutbound(*exit)) {
    throw ChainProxyError("chain_exit_protocol_unsupported",
                          "The selected personal node is not a supported TCP chain exit.");
  }
  std::optional<ServerNode> result = std::move(exit);
  co_return result;
}

// Answers from memory without starting a load, so it gives false before the first one.
bool UserSubscriptionService::chainExitIsHostOwned() const {
  if (chainIntentUnverified_) return true;
  if (!chainEnabled_) return false;
  return anyExit(sources_);
}

QCoro::Task<void> UserSubscriptionService::disableChain() {
  co_await requireChainState();
  // Written before the state in memory changes: if it throws, chaining and the chosen exit stay as
  // they were.
  co_await writeChainFlag(false);
  chainEnabled_ = false;
  chainIntentUnverified_ = false;
  bool cleared = false;
  for (auto& source : sources_) {
    if (!source.chainExitNodeKey && !source.chainExitNodeName) continue;
    source.chainExitNodeKey.reset();
    source.chainExitNodeName.reset();
    cleared = true;
  }
  if (cleared) co_await save();
}

QCoro::Task<void> UserSubscriptionService::selectChainExit(UserSubscriptionSource source, ServerNode node) {
  co_await requireChainState();
  // A node the builder cannot turn into an outbound has no key and cannot be an exit either.
  const std::optional<std::string> key = isChainSafeTcpOutbound(node) ? chainExitKey(node) : std::nullopt;
  if (!key) {
    throw ChainProxyError("chain_exit_protocol_unsupported", "Selected personal node is not a supported TCP chain exit.");
  }
  struct Exit {
    std::string id;
    std::optional<std::string> key;
    std::optional<std::string> name;
  };
  const bool wasEnabled = chainEnabled_;
  // Remembers the exit fields of every source, so that a failed save can be undone below.
  std::vector<Exit> remembered;
  for (const auto& s : sources_) remembered.push_back({s.id, s.chainExitNodeKey, s.chainExitNodeName});

  // This write stands before the changes in memory and outside the try, so a failure here needs no
  // undoing.
  co_await writeChainFlag(true);
  chainEnabled_ = true;
  chainIntentUnverified_ = false;
  // Cleared on all sources first, so that no second exit remains beside the new one.
  for (auto& s : sources_) {
    s.chainExitNodeKey.reset();
    s.chainExitNodeName.reset();
  }
  if (UserSubscriptionSource* chosen = findSource(source.id)) {
    chosen->chainExitNodeKey = *key;
    chosen->chainExitNodeName = node.name();
  }
  // Kept in a variable because undoing the change awaits a write, which a handler cannot do.
  std::exception_ptr failure;
  try {
    co_await save();
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;

  // Back to the choice before, matched by id in list order (the list may have moved while saving).
  std::vector<bool> used(remembered.size(), false);
  // used pairs sources that share an id: of two with id "a", the first takes the first remembered
  // choice and the second the next. A source added during the save has no match and is left alone.
  for (auto& s : sources_) {
    for (std::size_t i = 0; i < remembered.size(); ++i) {
      if (used[i] || remembered[i].id != s.id) continue;
      used[i] = true;
      s.chainExitNodeKey = remembered[i].key;
      s.chainExitNodeName = remembered[i].name;
      break;
    }
  }
  chainEnabled_ = wasEnabled;
  if (!wasEnabled) {
    // An error from this write is dropped, so that the caller gets the save error that caused the
    // undo.
    try {
      co_await writeChainFlag(false);
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace kq
