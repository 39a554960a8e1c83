/*
 * Reads which geosite categories and geoip countries the core has loaded, builds the capability
 * object for routing rules, and logs the tags of a rule pack that the core lacks. The queries work
 * on one kept document, which capabilities() fetches on demand, and read it through helpers that
 * turn an absent or oddly shaped field into an empty set. The digest of the bundled snapshot is
 * computed on a worker, and routingRulesGeoCaps awaits that step before it builds its result.
 */
#include "client/routing/geo/geo_capability.h"

#include <algorithm>

#include "client/core/core_caps.h"
#include "client/core/file_digest.h"
#include "client/core/shipped_geosite_digest.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/worker.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/strings.h"
#include "client/routing/geo/builtin_geoip_countries.h"

namespace kq {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kSnapshotAsset = "assets/bin/rs.bin";
constexpr std::int64_t kKnownDeferredGeoipBytes = 10'889'312;
constexpr std::size_t kSampleCount = 8;

// Gives a shared null when `object` is not an object or lacks the key, so lookups can be chained
// without checks. Otherwise the reference points into `object`, which must outlive it.
const json& member(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

const json& geoPart(const CapabilityDocument& document, const char* kind) {
  static const json kNull;
  return document ? member(member(*document, "geo"), kind) : kNull;
}

// Keeps first-seen order and drops duplicates, which diffPackTags relies on for its counts and
// samples.
void addTag(TagSet& set, std::string tag) {
  if (std::find(set.begin(), set.end(), tag) == set.end()) set.push_back(std::move(tag));
}

// Items that are not strings or are blank are skipped, and the rest are trimmed and lower-cased
// before the duplicate check: " CN " and "cn" give the single tag "cn".
TagSet readTagSet(const CapabilityDocument& document, const char* kind, const char* list) {
  TagSet tags;
  const json& items = member(geoPart(document, kind), list);
  if (!items.is_array()) return tags;
  for (const json& item : items) {
    if (!item.is_string()) continue;
    std::string tag = toLowerAscii(trimmed(item.get<std::string>()));
    if (!tag.empty()) addTag(tags, std::move(tag));
  }
  return tags;
}

// Data present in the core but not loaded yet.
bool isDeferred(const json& part) {
  // The flag must be exactly true and the size positive, so a part with "deferred" true and
  // "size_bytes" 0 does not count as deferred.
  const json& size = member(part, "size_bytes");
  return part.is_object() && member(part, "deferred") == true && size.is_number() && size.get<double>() > 0;
}

bool contains(const TagSet& set, const std::string& tag) { return std::find(set.begin(), set.end(), tag) != set.end(); }

// Quotes at most the first eight tags and does not mark the cut; the callers print the full count
// beside them.
std::string samples(const TagSet& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size() && i < kSampleCount; ++i) {
    if (i) out += ", ";
    out += "\"" + tags[i] + "\"";
  }
  return out;
}

TagSet sortedCopy(TagSet tags) {
  std::sort(tags.begin(), tags.end());
  return tags;
}

}  // namespace

GeoCapability::GeoCapability(GeoCapabilitySetup setup) : setup_(std::move(setup)) {
  if (!setup_.core) setup_.core = &ZuvavOroz::instance();
  if (!setup_.log) setup_.log = [](std::string_view line) { appLog(line); };
  if (!setup_.readAsset) {
    setup_.readAsset = [](const std::string& key) { return readFileBytes(executableDataDir() / "plomtar_assets" / key); };
  }
}

GeoCapability& GeoCapability::instance() {
  static GeoCapability* capability = new GeoCapability();  // process-wide, never destroyed
  return *capability;
}

bool GeoCapability::hasGeoBlock(const CapabilityDocument& document) {
  return geoPart(document, "site").is_object() || geoPart(document, "ip").is_object();
}

TagSet GeoCapability::availableCategories(const CapabilityDocument& document) {
  return readTagSet(document, "site", "available_categories");
}

TagSet GeoCapability::availableCountries(const CapabilityDocument& document) {
  return readTagSet(document, "ip", "available_countries");
}

// Loaded countries win. With no "ip" object the core has said nothing, so the built-in list is
// assumed. With the object there but no countries, that list is assumed only for a deferred "kqi1"
// part of exactly the known size. Otherwise the set is empty, which routingRulesGeoCaps reports as
// "builtin_geoip_v" 0.
TagSet GeoCapability::countriesWithFallback(const CapabilityDocument& document) {
  TagSet countries = availableCountries(document);
  if (!countries.empty()) return countries;
  const json& ip = geoPart(document, "ip");
  if (!ip.is_object()) return builtinGeoipCountries();
  if (member(ip, "deferred") != true) return {};
  const json& size = member(ip, "size_bytes");
  if (member(ip, "format") == "kqi1" && size.is_number() && size.get<double>() == kKnownDeferredGeoipBytes)
    return builtinGeoipCountries();
  return {};
}

// An unloaded core gives none and leaves the kept document alone. A loaded core replaces it, even
// when the query returns none.
CapabilityDocument GeoCapability::refreshCoreCapabilities() {
  if (!setup_.core->loaded()) return std::nullopt;
  capabilities_ = setup_.core->queryCapabilities();
  loaded_ = true;
  return capabilities_;
}

CapabilityDocument GeoCapability::capabilities() {
  // A document without a geo block is queried again on each call, so a block the core reports
  // later is picked up. Once there is one, it stays until the next refreshCoreCapabilities.
  if (!loaded_ || !hasGeoBlock(capabilities_)) refreshCoreCapabilities();
  return capabilities_;
}

json GeoCapability::currentGeoCaps() { return geoCapsFromCapabilities(refreshCoreCapabilities(), shippedGeositeSha256()); }

int GeoCapability::hasBuiltinGeosite() { return availableCategories(capabilities()).empty() ? 0 : 1; }

QCoro::Task<void> GeoCapability::loadShippedSnapshotDigest() {
  // Returns at once when the digest is known or a read was already tried, but not while a read is
  // running. The attempted flag is set at the start of a read, so without the running() test a
  // second caller would go on before the digest is there.
  if (!shippedDigestRead_.running() && (shippedGeositeSha256() || shippedDigestAttempted_)) co_return;
  std::function<QCoro::Task<void>()> read = [this] { return readShippedSnapshotDigest(); };
  QCoro::Task<void> joined = shippedDigestRead_.run(std::move(read));
  co_await std::move(joined);
}

QCoro::Task<void> GeoCapability::readShippedSnapshotDigest() {
  // Set before the outcome is known, so a failed or empty read counts too and is not repeated by
  // this object.
  shippedDigestAttempted_ = true;
  try {
    // The reader is copied into the closure, so the worker thread does not touch `this`.
    auto work = [read = setup_.readAsset]() -> std::optional<std::pair<std::string, std::size_t>> {
      std::optional<std::string> bytes = read(kSnapshotAsset);
      // An unreadable asset throws and ends in the catch below as a log line. An empty one gives
      // no digest and ends without a line.
      if (!bytes) throw FileSystemException("Unable to load asset", kSnapshotAsset);
      if (bytes->empty()) return std::nullopt;
      return std::make_pair(sha256Hex(*bytes), bytes->size());
    };
    auto digest = co_await runOnWorker(std::move(work), "kq-geo-digest");
    if (!digest) co_return;
    setShippedGeositeSha256(digest->first);
    log("[GeoCapability] bundled geosite snapshot named: sha256=" + digest->first.substr(0, 24) +
        " bytes=" + std::to_string(digest->second));
  } catch (const std::exception& error) {
    log(std::string("[GeoCapability] bundled geosite snapshot unavailable: ") + error.what());
  }
}

QCoro::Task<json> GeoCapability::routingRulesGeoCaps() {
  const TagSet categories = availableCategories(capabilities());
  const TagSet countries = countriesWithFallback(capabilities());
  // Must come before currentGeoCaps, which takes the digest as it stands at that moment and does
  // not wait for it.
  co_await loadShippedSnapshotDigest();
  json caps = currentGeoCaps();
  caps["builtin_geosite_v"] = hasBuiltinGeosite();
  caps["builtin_geoip_v"] = countries.empty() ? 0 : 1;
  caps["clash_compat"] = true;
  // Sorting makes the list independent of the core's own order. An empty list is left out instead
  // of being sent as an empty array.
  if (!categories.empty()) caps["available_geosite_categories"] = sortedCopy(categories);
  if (!countries.empty()) caps["available_geoip_countries"] = sortedCopy(countries);
  log("[GeoCaps] user.routing_rules caps: geosite=" + std::to_string(categories.size()) +
      " categories, geoip=" + std::to_string(countries.size()) + " countries");
  co_return caps;
}

void GeoCapability::diffPackTags(const RoutingRuleLists& pack) {
  const CapabilityDocument document = capabilities();
  if (hasGeoBlock(document)) {
    const TagSet categories = availableCategories(document);
    const TagSet countries = availableCountries(document);
    // The comparison goes ahead once some category or country is loaded, or when neither part is
    // deferred. Two empty sets with a part still deferred fall through to the deferral message at
    // the end.
    if (!categories.empty() || !countries.empty() ||
        (!isDeferred(geoPart(document, "site")) && !isDeferred(geoPart(document, "ip")))) {
      // Arms the deferral message again, so it is logged anew if the geo data later becomes
      // unavailable.
      deferralLogged_ = false;
      if (categories.empty() && countries.empty()) {
        log("[GeoCapability] kernel geo capability block is present but no rs.bin/rd.bin categories or countries are "
            "loaded; every panel-sent geosite:X / geoip:Y will silently no-op. Check dravi_setup(dat_dir) wiring + "
            "bundled rs.bin/rd.bin paths.");
        return;
      }
      TagSet sites;
      TagSet ips;
      // Both prefixes are looked for in all six lists, so a "geoip:" entry in a domain list is
      // counted as well.
      for (const RuleTextList* list : {&pack.directDomains, &pack.directIps, &pack.blockDomains, &pack.proxyDomains,
                                       &pack.blockIps, &pack.proxyIps}) {
        for (const std::string& raw : *list) {
          std::string entry = toLowerAscii(trimmed(raw));
          TagSet* kind = nullptr;
          std::size_t prefix = 0;
          if (entry.rfind("geosite:", 0) == 0) {
            kind = &sites;
            prefix = 8;
          } else if (entry.rfind("geoip:", 0) == 0) {
            kind = &ips;
            prefix = 6;
          }
          if (!kind) continue;
          std::string tag = entry.substr(prefix);
          // Drops everything from "@" on: "geosite:Google@ads" is lower-cased, loses its
          // 8-character prefix and ends as "google". Without an "@", find gives npos and substr
          // keeps the whole tag.
          tag = tag.substr(0, tag.find('@'));
          addTag(*kind, std::move(tag));
        }
      }
      TagSet missingSites;
      TagSet missingIps;
      for (const std::string& tag : sites)
        if (!contains(categories, tag)) missingSites.push_back(tag);
      for (const std::string& tag : ips)
        if (!contains(countries, tag)) missingIps.push_back(tag);
      if (!missingSites.empty()) {
        log("[GeoCapability] panel referenced " + std::to_string(missingSites.size()) +
            " geosite: tags missing from loaded rs.bin/geosite data (will silently no-op at runtime). Samples: " +
            samples(missingSites) + ". Loaded: " + std::to_string(categories.size()) +
            " categories. Tell panel ops to either expand these tags into explicit domain lists, or update the "
            "airport's bundled rule set.");
      }
      if (!missingIps.empty()) {
        log("[GeoCapability] panel referenced " + std::to_string(missingIps.size()) +
            " geoip: tags missing from loaded rd.bin/geoip data. Samples: " + samples(missingIps) +
            ". Loaded: " + std::to_string(countries.size()) + " countries.");
      }
      return;
    }
  }
  // Logged once, then silent until a comparison becomes possible and resets the flag.
  if (!deferralLogged_) {
    log("[GeoCapability] kernel geo capabilities are not available yet; deferring geosite/geoip rule diff until "
        "dravi_setup reports geo.{site,ip}.");
    deferralLogged_ = true;
  }
}

}  // namespace kq
