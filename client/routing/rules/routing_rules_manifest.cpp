// How the store applies the panel's manifest: reuse of the cached pack when the manifest names the
// blob already held, the failure memo of a blob whose digest did not match, the download by the
// build's transport, the digest check with the decode on a worker, and the inline lists as the
// fallback.
#include <span>
#include <string_view>

#include "client/foundation/async/clock.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/errors/routing_exceptions.h"
#include "client/foundation/text/sha256_text.h"
#include "client/foundation/text/strings.h"
#include "client/foundation/values/value_readers.h"
#include "client/routing/rule_blob.h"
#include "client/routing/rules/routing_rules_store.h"

namespace kq {

namespace {

// Compared exactly, case included. A manifest whose format is missing, not a string or any other
// text is read as inline lists.
constexpr const char* kBlobFormat = "rlrb-v1";

// The decoded blob as this airport's pack, fetched now.
RoutingPack stamped(const RoutingRuleLists& decoded, const std::string& airportId,
                    std::chrono::system_clock::time_point now) {
  // The decoded pack is read-only once shared, so the stamp goes on a copy. The airport id matters
  // later: packFor hands out a pack only if it belongs to the scope's airport.
  auto pack = std::make_shared<RoutingRuleLists>(decoded);
  pack->airportId = airportId;
  pack->fetchedAt = wideTime(now);
  return pack;
}

// Any failure to decode counts as an invalid blob.
RoutingPack decodeOrNone(std::span<const std::uint8_t> body) {
  // An exception here would end the worker job without telling a bad blob from a bad digest. Null
  // lets acceptBlob report the two separately.
  try {
    return std::make_shared<const RoutingRuleLists>(RoutingRulesBinaryReader::decode(body));
  } catch (...) {
    return nullptr;
  }
}

bool isNotModified(const std::exception_ptr& error) {
  try {
    // An exception_ptr cannot be inspected directly, so it is rethrown here to let the handlers
    // tell its type.
    std::rethrow_exception(error);
  } catch (const RuleBlobNotModified&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// Three kinds of answer go back to fetchFromPanel: nullopt keeps the cached pack as it is,
// reuseCached renews its age, and a pack is adopted. The parameters are taken by value because the
// coroutine outlives the caller's expressions while it waits.
QCoro::Task<std::optional<RoutingRulesFetchResult>> RoutingRules::applyManifest(nlohmann::ordered_json manifest,
                                                                                RoutingRulesScope scope,
                                                                                RoutingPack cached) {
  const std::string airportId = scope.airportId;
  const nlohmann::ordered_json& format = valueAt(manifest, "format");
  if (!format.is_string() || format.get_ref<const std::string&>() != kBlobFormat)
    co_return co_await inlineLists(std::move(manifest), airportId);

  const nlohmann::ordered_json& urlValue = valueAt(manifest, "url");
  if (!urlValue.is_string() || urlValue.get_ref<const std::string&>().empty()) {
    log("[RoutingRules] rlrb-v1 manifest missing url; falling back");
    co_return std::nullopt;
  }
  const std::string url = urlValue.get<std::string>();
  std::optional<std::string> sha;
  // Trimmed and lowercased before comparing, so " AB12 " and "ab12" are the same digest. A blank
  // value counts as no digest at all.
  if (const nlohmann::ordered_json& value = valueAt(manifest, "sha256"); value.is_string()) {
    std::string digest = toLowerAscii(trimBlank(value.get_ref<const std::string&>()));
    if (!digest.empty()) sha = std::move(digest);
  }
  const std::string version(trimBlank(toStringOrNull(valueAt(manifest, "version")).value_or(std::string())));

  // An empty version matches nothing. With version "7" and digest "ab" held, a manifest with "7"
  // and no digest reuses the pack, while "7" with digest "cd" goes on to the download.
  if (cached && identity_ && identity_->airportId == trimBlank(airportId) && !version.empty() &&
      identity_->manifestVersion == version && (!sha || identity_->sha256 == sha)) {
    log("[RoutingRules] rlrb-v1 manifest matches cached pack (version=" + version + "); skipping body download");
    co_return RoutingRulesFetchResult{nullptr, std::nullopt, true};
  }

  // A mismatch remembered at 12:00:00 stops a retry at 12:00:59 but not at 12:01:00, since 60 s is
  // no longer below kFailureMemo. A manifest with another url or digest gets through at once.
  if (sha && failed_ && failed_->url == url && failed_->sha256 == *sha &&
      parts_.clock.now() - failed_->at < kFailureMemo) {
    log("[RoutingRules] rlrb-v1 short-circuit: same (url,sha) failed within 1m — skipping download, keeping stale "
        "cache. Server-side manifest/binary mismatch needs fixing before this recovers.");
    co_return std::nullopt;
  }

  // The etag is sent only for the url it came from, and only with a pack in hand: a 304 brings no
  // body, so there must be something to keep.
  std::optional<std::string> etag;
  if (cached && identity_ && identity_->url == url) etag = identity_->etag;

  std::optional<BinaryBodyResponse> response;
  std::exception_ptr failure;
  try {
    // An unset transportMode compares unequal to legacy and so takes the V3 download, which is
    // given the airport id instead of the url.
    if (parts_.transportMode == ClientBootstrapTransportMode::legacy) {
      response = co_await parts_.fetchLegacyBlob(url, etag);
    } else {
      response = co_await parts_.fetchV3Blob(airportId, etag, sha.value_or(std::string()), version);
    }
  } catch (...) {
    // The language forbids co_await inside a catch block, and the inline fallback below has to
    // wait, so the exception is kept and handled afterwards.
    failure = std::current_exception();
  }
  if (failure) {
    // A 304 arrives as an exception, not as a response, and must be sorted out before the real
    // failures.
    if (isNotModified(failure)) {
      if (!cached) {
        log("[RoutingRules] rlrb-v1 304 with no cached pack to reuse");
        co_return std::nullopt;
      }
      log("[RoutingRules] rlrb-v1 304 not modified; keeping cached pack");
      co_return RoutingRulesFetchResult{nullptr, std::nullopt, true};
    }
    log("[RoutingRules] rlrb-v1 binary fetch failed: " + errorText(failure));
    // One of the two keys is enough to fall back on the lists. With neither, the cached pack stays
    // instead of giving way to one built from a manifest without them.
    if (!manifest.contains("direct_domains") && !manifest.contains("proxy_domains")) co_return std::nullopt;
    co_return co_await inlineLists(std::move(manifest), airportId);
  }
  co_return co_await acceptBlob(std::move(*response), std::move(scope), url, std::move(sha), version);
}

QCoro::Task<std::optional<RoutingRulesFetchResult>> RoutingRules::acceptBlob(BinaryBodyResponse response,
                                                                             RoutingRulesScope scope, std::string url,
                                                                             std::optional<std::string> sha,
                                                                             std::string version) {
  // Worker jobs are copyable functions that run on another thread. Sharing the body saves copying
  // its bytes and keeps them alive until the job ends.
  const auto body = std::make_shared<const std::vector<std::uint8_t>>(std::move(response.body));
  const std::string size = std::to_string(body->size());
  const std::string airportId = scope.airportId;
  const std::string identityAirport(trimBlank(airportId));

  // Without a digest, decoding is the one test of the body. A failure is not remembered, because
  // the memo is keyed by url and digest.
  if (!sha) {
    auto decode = [body] { return decodeOrNone(*body); };
    const RoutingPack decoded = co_await onWorker<RoutingPack>(std::move(decode));
    if (!decoded) {
      log("[RoutingRules] rlrb-v1 decode failed; server blob invalid");
      co_return std::nullopt;
    }
    co_return RoutingRulesFetchResult{
        stamped(*decoded, airportId, parts_.clock.now()),
        RoutingPackIdentity{identityAirport, version, decoded->version, url, std::nullopt, response.etag}, false};
  }

  // This compares two strings before any hashing, so a drift is found without a worker job. A
  // response without a digest goes straight to the hash of its body.
  if (response.digest && *response.digest != *sha) {
    log("[RoutingRules] rlrb-v1 manifest/header sha mismatch: manifest=" + *sha + " header=" + *response.digest +
        " size=" + size + "; CDN/backend drift, aborting");
    rememberFailure(scope, url, *sha);
    co_return std::nullopt;
  }

  struct Verified {
    std::optional<std::string> mismatch;  // the body's actual digest when it is not the expected one
    RoutingPack pack;
  };
  // Hashing comes first, so bytes with the wrong digest are not decoded. No mismatch together with
  // a null pack means the expected bytes arrived but did not decode.
  auto verify = [body, expected = *sha] {
    Verified out;
    std::string actual =
        sha256Hex(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
    if (actual != expected) {
      out.mismatch = std::move(actual);
      return out;
    }
    out.pack = decodeOrNone(*body);
    return out;
  };
  const Verified verified = co_await onWorker<Verified>(std::move(verify));
  if (verified.mismatch) {
    log("[RoutingRules] rlrb-v1 sha256 mismatch: expected=" + *sha + " actual=" + *verified.mismatch +
        " size=" + size + "; aborting — keeping stale cache");
    rememberFailure(scope, url, *sha);
    co_return std::nullopt;
  }
  // The url now serves the expected bytes, so its memo is out of date. It is cleared before the
  // decode result is looked at: a blob that does not decode is downloaded again at the next
  // refresh.
  if (isCurrent(scope) && failed_ && failed_->url == url) failed_.reset();
  if (!verified.pack) {
    log("[RoutingRules] rlrb-v1 decode failed; server blob invalid");
    co_return std::nullopt;
  }
  co_return RoutingRulesFetchResult{
      stamped(*verified.pack, airportId, parts_.clock.now()),
      RoutingPackIdentity{identityAirport, version, verified.pack->version, url, sha, response.etag}, false};
}

// There is one slot, so a new failure replaces the last one, and the minute counts from the moment
// the mismatch was found.
void RoutingRules::rememberFailure(const RoutingRulesScope& scope, const std::string& url, const std::string& sha) {
  // The memo belongs to the scope it was learnt in.
  if (isCurrent(scope)) failed_ = FailedBlob{url, sha, parts_.clock.now()};
}

// Inline lists have no url or digest to remember, so the result carries no identity and the next
// manifest cannot be matched against this pack. A parse error passes through to fetchFromPanel,
// which keeps the cached pack.
QCoro::Task<RoutingRulesFetchResult> RoutingRules::inlineLists(nlohmann::ordered_json manifest, std::string airportId) {
  const auto now = parts_.clock.now();
  auto build = [manifest = std::make_shared<const nlohmann::ordered_json>(std::move(manifest)), airportId,
                now]() -> RoutingPack {
    return std::make_shared<const RoutingRuleLists>(RoutingRuleLists::fromPanelJson(*manifest, airportId, now));
  };
  RoutingPack pack = co_await onWorker<RoutingPack>(std::move(build));
  co_return RoutingRulesFetchResult{std::move(pack), std::nullopt, false};
}

}  // namespace kq
