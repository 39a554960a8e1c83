#pragma once
// GeoCapability: which geosite categories (from the core's "rs.bin" data) and geoip countries
// (from "rd.bin") the loaded core resolves. It fills the geo caps of the routing-rules request,
// logs geosite:/geoip: tags of a pack that the core cannot resolve (such rules do nothing at run
// time), and records the digest of the shipped geosite snapshot. Readers never fail: a missing or
// mistyped key reads as absent. UI thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/async/single_flight.h"
#include "client/routing/routing_inputs.h"

namespace kq {

class ZuvavOroz;

// Distinct texts in first-occurrence order.
using TagSet = std::vector<std::string>;
using CapabilityDocument = std::optional<nlohmann::ordered_json>;

struct GeoCapabilitySetup {
  ZuvavOroz* core = nullptr;  // default ZuvavOroz::instance()
  // A packaged asset's bytes by its key ("assets/bin/rs.bin"); nullopt when it does not exist.
  // Default: the file below <executable>/data/plomtar_assets. Runs on a worker.
  std::function<std::optional<std::string>(const std::string& key)> readAsset;
  std::function<void(std::string_view)> log;  // default appLog
};

class GeoCapability {
 public:
  explicit GeoCapability(GeoCapabilitySetup setup = {});
  static GeoCapability& instance();

  // Queries the core now when it is loaded and keeps the answer (even none); else changes nothing.
  CapabilityDocument refreshCoreCapabilities();
  // The kept document while it has a geo block; otherwise refreshed first.
  CapabilityDocument capabilities();
  // The geo_caps value of panel queries for the fresh document and the shipped digest.
  nlohmann::ordered_json currentGeoCaps();
  // 1 when the core reports geosite categories, else 0.
  int hasBuiltinGeosite();
  // Logs the geosite:/geoip: tags of a pack that the loaded geo data cannot resolve.
  void diffPackTags(const RoutingRuleLists& pack);
  // Records the SHA-256 of the shipped "rs.bin" once per process unless the mirror did already.
  // A caller that comes while the read runs waits for it.
  QCoro::Task<void> loadShippedSnapshotDigest();
  // The geo capabilities object of the routing-rules request.
  QCoro::Task<nlohmann::ordered_json> routingRulesGeoCaps();

  static bool hasGeoBlock(const CapabilityDocument& document);
  static TagSet availableCategories(const CapabilityDocument& document);
  static TagSet availableCountries(const CapabilityDocument& document);
  // The reported countries; else the built-in list when the core says nothing of geoip, or when
  // its deferred geoip data is the known "kqi1" build.
  static TagSet countriesWithFallback(const CapabilityDocument& document);

 private:
  void log(const std::string& line) const { setup_.log(line); }
  QCoro::Task<void> readShippedSnapshotDigest();

  GeoCapabilitySetup setup_;
  CapabilityDocument capabilities_;
  bool loaded_ = false;
  bool deferralLogged_ = false;
  bool shippedDigestAttempted_ = false;
  SingleFlightTask<void> shippedDigestRead_;
};

}  // namespace kq
