// Geo capability readers, the routing-rules geo caps and the pack tag check, against documents
// and against the stand-in core of this build.
#include "client/routing/geo/geo_capability.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "client/core/file_digest.h"
#include "client/core/shipped_geosite_digest.h"
#include "client/core/zuvavoroz.h"
#include "client/routing/geo/builtin_geoip_countries.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The sink keeps a pointer to this object, so a Lines must stay in place and outlive the
// GeoCapability that logs through it.
struct Lines {
  std::vector<std::string> all;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view line) { all.emplace_back(line); };
  }
  int count(const std::string& prefix) const {
    // rfind from position 0 can only match at the start, which makes this a prefix test.
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
  // Gives an empty text when no line has the prefix, so a comparison with the expected line fails
  // and shows what was missing.
  std::string first(const std::string& prefix) const {
    for (const std::string& line : all)
      if (line.rfind(prefix, 0) == 0) return line;
    return {};
  }
};

// A binding over the stand-in core; loaded on demand.
struct Core {
  // Builds the binding without loading it. Tests that need the state before loading pass `binding`
  // on directly; the others go through loaded(), which runs initialize() and waits for it.
  Core() {
    ZuvavOrozSetup setup;
    setup.executableDir = KQ_BUILD_BIN_DIR;
    setup.log = [](std::string_view) {};
    binding = std::make_unique<ZuvavOroz>(setup);
  }
  ZuvavOroz& loaded() {
    EXPECT_TRUE(test::waitFor(binding->initialize()));
    return *binding;
  }
  std::unique_ptr<ZuvavOroz> binding;
};

TEST(BuiltinGeoipCountries, EveryIsoCodeWithTheNamedSets) {
  const auto& countries = builtinGeoipCountries();
  EXPECT_EQ(countries.size(), 260u);
  EXPECT_TRUE(std::is_sorted(countries.begin(), countries.end()));
  // In a sorted list equal codes would be neighbours, so this proves the 260 entries distinct. The
  // binary searches below also rely on the order.
  EXPECT_EQ(std::adjacent_find(countries.begin(), countries.end()), countries.end());
  for (const char* code : {"cn", "us", "de", "aq", "xk", "private", "tor", "cloudfront"})
    EXPECT_TRUE(std::binary_search(countries.begin(), countries.end(), code)) << code;
}

TEST(GeoCapabilityReaders, TagSetsAndTheCountryFallback) {
  const std::vector<std::string>& builtin = builtinGeoipCountries();
  struct Row {
    const char* doc;  // "" for no document
    TagSet categories;
    TagSet countries;
    TagSet withFallback;
    bool geoBlock;
  };
  // Tags are trimmed, lowercased and then made distinct: " CN " and "cn" give one "cn", while 7
  // and "" are dropped. An "ip" block with only "loaded":false still says something of geoip, so
  // it gets no built-in countries. Of the deferred rows only format "kqi1" with exactly 10889312
  // bytes gets them; one byte more, or format "dat", yields an empty list.
  const Row rows[] = {
      {"", {}, {}, builtin, false},
      {R"({"geo":"no"})", {}, {}, builtin, false},
      {R"({"geo":{"site":{"available_categories":[" CN ","cn",7,"","Apple-CN"]},"ip":{"available_countries":["US","us"]}}})",
       {"cn", "apple-cn"}, {"us"}, {"us"}, true},
      {R"({"geo":{"site":{"available_categories":"cn"}}})", {}, {}, builtin, true},
      {R"({"geo":{"ip":{"loaded":false}}})", {}, {}, {}, true},
      {R"({"geo":{"ip":{"deferred":true,"format":"kqi1","size_bytes":10889312}}})", {}, {}, builtin, true},
      {R"({"geo":{"ip":{"deferred":true,"format":"kqi1","size_bytes":10889313}}})", {}, {}, {}, true},
      {R"({"geo":{"ip":{"deferred":true,"format":"dat","size_bytes":10889312}}})", {}, {}, {}, true},
  };
  for (const Row& row : rows) {
    // An empty text is not valid JSON and would make parse throw, so it is mapped to the absent
    // document.
    CapabilityDocument doc = *row.doc ? CapabilityDocument(json::parse(row.doc)) : std::nullopt;
    EXPECT_EQ(GeoCapability::availableCategories(doc), row.categories) << row.doc;
    EXPECT_EQ(GeoCapability::availableCountries(doc), row.countries) << row.doc;
    EXPECT_EQ(GeoCapability::countriesWithFallback(doc), row.withFallback) << row.doc;
    EXPECT_EQ(GeoCapability::hasGeoBlock(doc), row.geoBlock) << row.doc;
  }
}

TEST(GeoCapabilityRequest, WithoutACoreTheBuiltInCountriesAndTheShippedDigest) {
  // The digest is state of the whole process. Without this reset, one recorded by an earlier test
  // would keep readAsset from being called.
  resetShippedGeositeSha256ForTesting();
  Core core;  // never loaded
  Lines lines;
  int reads = 0;
  GeoCapabilitySetup setup;
  setup.core = core.binding.get();
  setup.log = lines.sink();
  setup.readAsset = [&reads](const std::string& key) -> std::optional<std::string> {
    // The reader runs on a worker, so the test looks at this plain counter only after waitFor has
    // returned.
    ++reads;
    return key == "assets/bin/rs.bin" ? std::optional<std::string>("snapshot bytes") : std::nullopt;
  };
  GeoCapability geo(setup);
  json caps = test::waitFor(geo.routingRulesGeoCaps());
  const std::string digest = sha256Hex("snapshot bytes");
  EXPECT_EQ(caps["geosite_sha256"], digest);
  EXPECT_EQ(caps["geosite_regex_v1"], true);
  // With no core loaded the geosite version is 0 and the category key is left out altogether,
  // while the built-in country list still fills the geoip part.
  EXPECT_EQ(caps["builtin_geosite_v"], 0);
  EXPECT_EQ(caps["builtin_geoip_v"], 1);
  EXPECT_EQ(caps["clash_compat"], true);
  EXPECT_FALSE(caps.contains("available_geosite_categories"));
  EXPECT_EQ(caps["available_geoip_countries"].size(), 260u);
  // The log line shows the first 24 of the 64 hex digits and the size of the asset: "snapshot
  // bytes" has 14 bytes.
  EXPECT_EQ(lines.first("[GeoCapability]"),
            "[GeoCapability] bundled geosite snapshot named: sha256=" + digest.substr(0, 24) + " bytes=14");
  EXPECT_EQ(lines.first("[GeoCaps]"), "[GeoCaps] user.routing_rules caps: geosite=0 categories, geoip=260 countries");

  // The digest is read once per process.
  test::waitFor(geo.loadShippedSnapshotDigest());
  EXPECT_EQ(reads, 1);
}

TEST(GeoCapabilityRequest, ARequestDuringTheDigestReadWaitsForIt) {
  resetShippedGeositeSha256ForTesting();
  Core core;  // never loaded
  int reads = 0;
  GeoCapabilitySetup setup;
  setup.core = core.binding.get();
  setup.log = [](std::string_view) {};
  setup.readAsset = [&reads](const std::string&) -> std::optional<std::string> {
    ++reads;
    return std::string("snapshot bytes");
  };
  GeoCapability geo(setup);
  // A QCoro task starts running when it is called, so both requests are under way before either is
  // awaited. The second finds the read of the first in progress and has to join it: going on at
  // once would leave its geosite_sha256 out, and reading by itself would make reads 2.
  auto first = geo.routingRulesGeoCaps();
  auto second = geo.routingRulesGeoCaps();
  EXPECT_EQ(test::waitFor(std::move(first))["geosite_sha256"], sha256Hex("snapshot bytes"));
  EXPECT_EQ(test::waitFor(std::move(second))["geosite_sha256"], sha256Hex("snapshot bytes"));
  EXPECT_EQ(reads, 1);
}

TEST(GeoCapabilityRequest, AMissingSnapshotIsLoggedOnceAndNotRetried) {
  resetShippedGeositeSha256ForTesting();
  Core core;
  Lines lines;
  int reads = 0;
  GeoCapabilitySetup setup;
  setup.core = core.binding.get();
  setup.log = lines.sink();
  setup.readAsset = [&reads](const std::string&) -> std::optional<std::string> {
    ++reads;
    return std::nullopt;
  };
  GeoCapability geo(setup);
  json caps = test::waitFor(geo.routingRulesGeoCaps());
  // Without a digest the key is absent rather than null or empty.
  EXPECT_FALSE(caps.contains("geosite_sha256"));
  EXPECT_EQ(lines.count("[GeoCapability] bundled geosite snapshot unavailable: "), 1);
  // A failed read uses up the one attempt too, so this call neither reads nor logs again.
  test::waitFor(geo.loadShippedSnapshotDigest());
  EXPECT_EQ(reads, 1);
  EXPECT_FALSE(shippedGeositeSha256());
}

TEST(GeoCapabilityRequest, WithTheStandInCoreItsOwnCategoriesAndDigest) {
  Core core;
  ZuvavOroz& binding = core.loaded();
  Lines lines;
  GeoCapabilitySetup setup;
  setup.core = &binding;
  setup.log = lines.sink();
  setup.readAsset = [](const std::string&) -> std::optional<std::string> { return std::string(); };
  GeoCapability geo(setup);
  json site = binding.queryCapabilities().value()["geo"]["site"];
  json caps = test::waitFor(geo.routingRulesGeoCaps());
  EXPECT_EQ(caps["geosite_sha256"], site["sha256"]);
  EXPECT_EQ(caps["builtin_geosite_v"], 1);
  EXPECT_EQ(caps["available_geosite_categories"],
            json({"apple-cn", "category-ads-all", "category-games", "category-games@cn", "cn", "google-cn", "tld-cn"}));
  EXPECT_EQ(caps["available_geoip_countries"], json({"cn", "private"}));
}

TEST(GeoCapabilityPackCheck, MissingTagsAreCountedWithEightSamples) {
  Core core;
  Lines lines;
  GeoCapabilitySetup setup;
  setup.core = &core.loaded();
  setup.log = lines.sink();
  GeoCapability geo(setup);

  RoutingRuleLists pack;
  // The first tag resolves only if the prefix and name are compared without case, the trailing
  // blank is trimmed and the "@cn" part is cut when the full name is not listed, which leaves
  // "google-cn". The domain: entry and the address range below are not geo tags and must be
  // ignored.
  pack.proxyDomains = {"GEOSITE:Google-CN@cn ", "geosite:cn", "domain:example.com"};
  pack.directIps = {"geoip:CN", "geoip:private", "10.0.0.0/8"};
  geo.diffPackTags(pack);
  EXPECT_EQ(lines.count("[GeoCapability]"), 0);

  std::vector<std::string> gone;
  // Ten missing tags against a limit of eight samples: the message must count all ten but name
  // only gone-0 to gone-7.
  for (int i = 0; i < 10; ++i) gone.push_back("geosite:gone-" + std::to_string(i));
  pack.blockDomains = std::move(gone);
  // Both entries come down to "zz", so they count as one missing tag. The resolvable tags set
  // above stay in the pack and must not be counted.
  pack.blockIps = {"geoip:zz", "geoip:ZZ@x"};
  geo.diffPackTags(pack);
  EXPECT_EQ(lines.first("[GeoCapability] panel referenced 10 geosite:"),
            "[GeoCapability] panel referenced 10 geosite: tags missing from loaded rs.bin/geosite data (will silently "
            "no-op at runtime). Samples: \"gone-0\", \"gone-1\", \"gone-2\", \"gone-3\", \"gone-4\", \"gone-5\", "
            "\"gone-6\", \"gone-7\". Loaded: 7 categories. Tell panel ops to either expand these tags into explicit "
            "domain lists, or update the airport's bundled rule set.");
  EXPECT_EQ(lines.first("[GeoCapability] panel referenced 1 geoip:"),
            "[GeoCapability] panel referenced 1 geoip: tags missing from loaded rd.bin/geoip data. Samples: \"zz\". "
            "Loaded: 2 countries.");
}

TEST(GeoCapabilityPackCheck, DeferredGeoDataIsLoggedOnceUntilACheckRuns) {
  Core core;
  Lines lines;
  GeoCapabilitySetup setup;
  setup.core = core.binding.get();
  setup.log = lines.sink();
  GeoCapability geo(setup);
  RoutingRuleLists pack;
  pack.proxyDomains = {"geosite:cn"};
  const std::string deferring = "[GeoCapability] kernel geo capabilities are not available yet;";
  // The core is not loaded, so none of the three checks can run; only the first may log the
  // deferral.
  for (int i = 0; i < 3; ++i) geo.diffPackTags(pack);
  EXPECT_EQ(lines.count(deferring), 1);

  // The same GeoCapability must notice that the core has been loaded since. The check then runs,
  // and as "geosite:cn" resolves it adds no line.
  test::waitFor(core.binding->initialize());
  geo.diffPackTags(pack);
  EXPECT_EQ(lines.count(deferring), 1);
  EXPECT_EQ(lines.count("[GeoCapability] panel referenced"), 0);
}

}  // namespace
}  // namespace kq
