// The pack store end to end over its files in a temporary support folder, under the fake clock,
// with a scripted manifest and scripted blob answers.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>

#include "client/foundation/enums/enum_names.h"
#include "client/foundation/platform/atomic_file.h"
#include "client/foundation/text/strings.h"
#include "client/routing/rules/testing/routing_rules_fixture.h"

namespace kq {
namespace {

using namespace routing_rules_test;

// Tests set up the fixture's cache files, token, airport and scripted answers, then build the
// store and check four things against each other: the pack handed back, the pack in memory, the
// files on disk, and the requests and log lines counted. Those members outlive a store, so loops
// that build one store per row clear or reseed whatever they count.
class RoutingRulesStoreTest : public StoreFixture {};

// A file that cannot be read becomes the text "<missing>", so a before and after comparison shows
// a vanished file as a difference.
std::string fileBytes(const std::filesystem::path& file) { return readFileBytes(file).value_or("<missing>"); }

TEST_F(RoutingRulesStoreTest, WithoutASessionNothingIsAskedAndTheCachedPackStays) {
  seedBinary(lists("v1", "air-1", {"a.cn"}));
  // No token and an empty token both mean there is no session, and both must stop the refresh
  // before its first query.
  for (const std::optional<std::string>& missing : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(missing.value_or("<none>"));
    token = missing;
    makeStore();
    // A newer pack is ready to be served, so keeping v1 shows that the store held back, not that
    // there was nothing to fetch.
    manifests = {serveBlob(lists("v2", "air-1", {"b.cn"}), "/r/v2.rlrb")};
    const RoutingPack pack = refresh();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->version, "v1");
    EXPECT_TRUE(queries.empty());
    EXPECT_TRUE(blobRequests().empty());
  }
}

TEST_F(RoutingRulesStoreTest, AdoptsAVerifiedBlobAndCachesItWithItsIdentity) {
  makeStore();
  const RoutingRuleLists served = lists("v2", "panel-side-id", {"x.cn", "y.cn"}, {"p.com"});
  // The inner quotes belong to the entity tag. They must return verbatim in the identity and
  // escaped in the sidecar's JSON.
  manifests = {serveBlob(served, "/r/v2.rlrb", true, "\"e2\"")};
  const RoutingPack pack = refresh();

  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].first, "user.routing_rules");
  EXPECT_EQ(queries[0].second, Json::parse(R"({"accept_formats":["rlrb-v1","json"],"caps":{"builtin_geosite_v":0,)"
                                           R"("builtin_geoip_v":1,"clash_compat":true}})"));
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->airportId, "air-1");  // the scope's airport, whatever the blob says
  EXPECT_EQ(pack->fetchedAt, wideTime(clock.now()));
  EXPECT_EQ(pack->directDomains, served.directDomains);
  EXPECT_EQ(pack->proxyDomains, served.proxyDomains);
  EXPECT_EQ(store->currentPack(), pack);
  EXPECT_EQ(changeEvents, 1);
  EXPECT_EQ(geoChecks, std::vector<std::string>{"v2"});

  // Read back from the files, independently of the store, so a pack adopted only in memory would
  // fail here.
  const auto disk = diskPack();
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->directDomains, served.directDomains);
  EXPECT_EQ(disk->airportId, "air-1");
  const auto identity = files().readSidecar();
  ASSERT_TRUE(identity);
  // The fields run airport, manifest version, pack version, URL, digest, entity tag. Both versions
  // are v2 here; later tests pair m1 with v1 to tell the two apart.
  EXPECT_EQ(*identity, (RoutingPackIdentity{"air-1", "v2", "v2", blobUrl("/r/v2.rlrb"), digestOf(blobOf(served)),
                                            "\"e2\""}));
  // The raw text is compared, so the key order and the lack of whitespace are pinned along with
  // the values.
  EXPECT_EQ(fileBytes(files().sidecar()),
            R"({"airport_id":"air-1","manifest_version":"v2","pack_version":"v2","url":")" + blobUrl("/r/v2.rlrb") +
                R"(","sha256":")" + digestOf(blobOf(served)) + R"(","etag":"\"e2\""})");

  // The same lists again: adopted, but nobody is told.
  manifests = {serveBlob(lists("v3", "air-1", {"x.cn", "y.cn"}, {"p.com"}), "/r/v3.rlrb")};
  ASSERT_TRUE(refresh());
  EXPECT_EQ(store->currentPack()->version, "v3");
  // Still the 1 from the first refresh: only the version moved, from v2 to v3, and listeners are
  // told about changed lists, not changed versions.
  EXPECT_EQ(changeEvents, 1);
}

// The cached pack came from manifest version "m1" of blob sha1 at /r/m1.rlrb.
TEST_F(RoutingRulesStoreTest, AManifestNamingTheHeldBlobSkipsTheDownload) {
  const RoutingRuleLists cached = lists("v1", "air-1", {"a.cn"});
  const std::string sha1 = digestOf(blobOf(cached));
  // Other lists at the same URL, and so another digest than sha1, which lets a row name a digest
  // that contradicts the cached blob.
  const RoutingRuleLists next = lists("v9", "air-1", {"n.cn"});
  struct Row {
    const char* name;
    std::string version;
    std::optional<std::string> sha;
    bool downloads;
  };
  // The skip needs the manifest version to equal the sidecar's m1 and no digest that contradicts
  // it. An absent digest does not block the skip, while an equal digest under another version does
  // not earn it.
  const Row rows[] = {
      {"version and digest match", "m1", sha1, false},
      {"version matches, no digest", "m1", std::nullopt, false},
      {"version matches, digest differs", "m1", digestOf(blobOf(next)), true},
      {"another version", "m2", sha1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearBlobRequests();
    logLines.clear();
    // A row that downloads may replace the cached files, so both are seeded anew before each store
    // is built.
    seedBinary(cached);
    seedSidecar({"air-1", "m1", "v1", blobUrl("/r/m1.rlrb"), sha1, std::nullopt});
    makeStore();
    Json manifest = serveBlob(next, "/r/m1.rlrb");
    manifest["version"] = row.version;
    if (row.sha) {
      manifest["sha256"] = *row.sha;
    } else {
      // serveBlob fills in a digest, so the row without one has to take it out again.
      manifest.erase("sha256");
    }
    manifests = {manifest};
    // Time moves on after seeding, so a fetchedAt equal to the clock can only come from a renewal
    // during the refresh.
    clock.advance(10min);
    const RoutingPack pack = refresh();
    ASSERT_TRUE(pack);
    // Only the request count is checked for the rows that download, because their outcomes differ:
    // in the last row the manifest's sha1 does not fit the served lists, so that body cannot be
    // adopted and v1 stays.
    EXPECT_EQ(blobRequests().size(), row.downloads ? 1u : 0u);
    if (!row.downloads) {
      EXPECT_EQ(logged("[RoutingRules] rlrb-v1 manifest matches cached pack (version=m1); skipping body download"), 1u);
      EXPECT_EQ(pack->version, "v1");
      EXPECT_EQ(pack->fetchedAt, wideTime(clock.now()));
      EXPECT_EQ(diskPack()->version, "v1");
    }
  }
}

// The manifest names another version at the URL the cached pack came from, so its entity tag is sent.
TEST_F(RoutingRulesStoreTest, NotModifiedRenewsOnlyTheAgeOfTheCachedPack) {
  for (const ClientBootstrapTransportMode transport :
       {ClientBootstrapTransportMode::legacy, ClientBootstrapTransportMode::v3Required}) {
    SCOPED_TRACE(enumName(transport));
    mode = transport;
    airport = test::kTestAirportId;
    if (transport == ClientBootstrapTransportMode::v3Required) net.adoptOrigin();
    logLines.clear();
    queries.clear();
    clearBlobRequests();
    changeEvents = 0;
    const RoutingRuleLists cached = lists("v1", airport, {"a.cn"});
    seedBinary(cached);
    seedSidecar({airport, "m1", "v1", blobUrl("/r/live.rlrb"), digestOf(blobOf(cached)), "\"e1\""});
    // Raw bytes are kept rather than decoded packs, because a rewrite that changed nothing but the
    // stored age must show up as a difference.
    const std::string binaryBefore = fileBytes(files().binary());
    const std::string sidecarBefore = fileBytes(files().sidecar());
    makeStore();
    const Json manifest = serveBlob(lists("v2", airport, {"b.cn"}), "/r/live.rlrb");
    // The legacy transport follows the manifest's URL, while V3 builds its path from airport,
    // manifest version and digest, so the 304 has to be scripted at a different place for each.
    const std::string path = transport == ClientBootstrapTransportMode::legacy
                                 ? std::string("/r/live.rlrb")
                                 : v3Path(airport, "v2", manifest["sha256"].get<std::string>());
    // Must come after serveBlob: on the legacy transport both use the same path, and the 304 has
    // to take the place of the blob.
    serve(path, {.status = 304});
    manifests = {manifest};
    clock.advance(2h);

    const RoutingPack pack = refresh();
    ASSERT_EQ(blobRequests().size(), 1u);
    EXPECT_EQ(blobRequests()[0].path, path);
    EXPECT_EQ(blobRequests()[0].ifNoneMatch, "\"e1\"");
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->version, "v1");
    EXPECT_EQ(pack->directDomains, cached.directDomains);
    EXPECT_EQ(pack->fetchedAt, wideTime(clock.now()));
    EXPECT_EQ(logged("[RoutingRules] rlrb-v1 304 not modified; keeping cached pack"), 1u);
    EXPECT_EQ(fileBytes(files().binary()), binaryBefore);
    EXPECT_EQ(fileBytes(files().sidecar()), sidecarBefore);
    EXPECT_EQ(changeEvents, 0);

    // Renewed in memory: an unforced refresh within the hour asks nothing.
    clock.advance(59min);
    // The pack was renewed 59 minutes ago but seeded at least 2 h 59 min ago. Had the 304 not
    // renewed its age in memory, it would be past the hour and a second query would go out.
    EXPECT_EQ(refresh(false), store->currentPack());
    EXPECT_EQ(queries.size(), 1u);
  }
}

TEST_F(RoutingRulesStoreTest, NotModifiedWithoutACachedPackGivesNothing) {
  makeStore();
  manifests = {serveBlob(lists("v2", "air-1", {"b.cn"}), "/r/live.rlrb")};
  serve("/r/live.rlrb", {.status = 304});
  // A 304 carries no body, so without a cached pack there is nothing to hand back, and the refresh
  // ends empty instead of inventing a pack.
  EXPECT_FALSE(refresh());
  ASSERT_EQ(blobRequests().size(), 1u);
  // With no identity on hand there is no entity tag to send, so the request goes out unconditional
  // even though the answer is a 304.
  EXPECT_EQ(blobRequests()[0].ifNoneMatch, std::nullopt);
  EXPECT_EQ(logged("[RoutingRules] rlrb-v1 304 with no cached pack to reuse"), 1u);
  EXPECT_FALSE(std::filesystem::exists(files().binary()));
}

TEST_F(RoutingRulesStoreTest, ADigestMismatchKeepsTheOldPackAndIsNotFetchedAgainForAMinute) {
  const RoutingRuleLists served = lists("v2", "air-1", {"b.cn"});
  const std::string good = digestOf(blobOf(served));
  // The digest of three unrelated bytes: well formed, but not that of the served blob.
  const std::string other = digestOf(Bytes{1, 2, 3});
  struct Row {
    const char* name;
    std::string manifestSha;
    std::optional<std::string> header;
    std::string line;
  };
  const std::string size = std::to_string(blobOf(served).size());
  // The digest is compared in two places. In the first row the manifest disagrees with the body
  // and no header is sent; in the second, manifest and body agree and only the response header
  // differs, which alone is enough to abort.
  const Row rows[] = {
      {"body", other, std::nullopt,
       "[RoutingRules] rlrb-v1 sha256 mismatch: expected=" + other + " actual=" + good + " size=" + size +
           "; aborting — keeping stale cache"},
      {"header", good, other,
       "[RoutingRules] rlrb-v1 manifest/header sha mismatch: manifest=" + good + " header=" + other + " size=" + size +
           "; CDN/backend drift, aborting"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clearBlobRequests();
    logLines.clear();
    seedBinary(lists("v1", "air-1", {"a.cn"}));
    // Without a sidecar the cached pack has no identity, so neither the skip for a held blob nor
    // an entity tag can influence the requests counted below.
    std::filesystem::remove(files().sidecar());
    makeStore();
    Json manifest = serveBlob(served, "/r/v2.rlrb");
    manifest["sha256"] = row.manifestSha;
    // Replaces the answer serveBlob scripted, so that the row decides which digest header is sent,
    // if there is one.
    serve("/r/v2.rlrb", {.body = blobOf(served), .digestHeader = row.header});
    manifests = {manifest};

    ASSERT_EQ(refresh()->version, "v1");
    EXPECT_EQ(logged(row.line), 1u);
    EXPECT_EQ(diskPack()->version, "v1");
    EXPECT_EQ(blobRequests().size(), 1u);

    // 59 s after the failure the same URL and digest are still barred, so the request count stays
    // at 1.
    clock.advance(59s);
    ASSERT_EQ(refresh()->version, "v1");
    EXPECT_EQ(blobRequests().size(), 1u);
    EXPECT_EQ(logged("[RoutingRules] rlrb-v1 short-circuit: same (url,sha) failed within 1m — skipping download, "
                     "keeping stale cache. Server-side manifest/binary mismatch needs fixing before this recovers."),
              1u);

    // Now 61 s after the failure but only 2 s after the barred attempt. The second request shows
    // that the minute runs from the failed download and is not restarted by an attempt that was
    // skipped.
    clock.advance(2s);
    ASSERT_EQ(refresh()->version, "v1");
    EXPECT_EQ(blobRequests().size(), 2u);
    EXPECT_EQ(changeEvents, 0);
  }
}

TEST_F(RoutingRulesStoreTest, InlineListsReplaceTheBinaryCacheAndDropTheSidecar) {
  // An empty string here leaves the format key out of the manifest, which must be handled like
  // "json".
  for (const char* format : {"json", ""}) {
    SCOPED_TRACE(format);
    changeEvents = 0;
    const RoutingRuleLists cached = lists("v1", "air-1", {"a.cn"});
    seedBinary(cached);
    seedSidecar({"air-1", "m1", "v1", blobUrl("/r/m1.rlrb"), digestOf(blobOf(cached)), std::nullopt});
    makeStore();
    // The domains exercise the clean-up: " a.cn " is trimmed to "a.cn", the next entry is then a
    // duplicate, and "" is dropped, which leaves a.cn and b.cn in the order first seen.
    Json manifest = {{"version", "j1"},
                     {"direct_domains", {" a.cn ", "a.cn", "b.cn", ""}},
                     {"proxy_domains", Json::array({"p.com"})},
                     {"block_ips", Json::array({"10.0.0.0/8"})}};
    if (*format) manifest["format"] = format;
    manifests = {manifest};

    const RoutingPack pack = refresh();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->version, "j1");
    // The manifest names no airport, so the id comes from the scope.
    EXPECT_EQ(pack->airportId, "air-1");
    EXPECT_EQ(pack->directDomains, (std::vector<std::string>{"a.cn", "b.cn"}));
    EXPECT_EQ(pack->blockIps, std::vector<std::string>{"10.0.0.0/8"});
    EXPECT_TRUE(blobRequests().empty());
    // An identity describes a downloaded blob, and inline lists have none. A sidecar left behind
    // would tie m1's URL and digest to a pack that did not come from them.
    EXPECT_FALSE(store->identity());
    EXPECT_FALSE(std::filesystem::exists(files().sidecar()));
    // The inline lists are encoded into the same binary cache, so the next start loads them like a
    // downloaded pack.
    ASSERT_TRUE(diskPack());
    EXPECT_EQ(diskPack()->directDomains, pack->directDomains);
    EXPECT_EQ(changeEvents, 1);
  }
}

TEST_F(RoutingRulesStoreTest, AFailedDownloadFallsBackToInlineListsOnlyWhenTheManifestHasThem) {
  struct Row {
    const char* name;
    BlobAnswer answer;
    // Whether the manifest also carries proxy_domains beside its blob URL. The trailing underscore
    // avoids the C++ keyword.
    bool inline_;
    std::string version;  // of the pack in use afterwards
  };
  const Row rows[] = {
      {"server error, inline proxy lists", {.status = 500}, true, "m2"},
      {"broken connection, inline proxy lists", {.failTransport = true}, true, "m2"},
      {"server error, no inline lists", {.status = 500}, false, "v1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logLines.clear();
    seedBinary(lists("v1", "air-1", {"a.cn"}));
    makeStore();
    Json manifest = serveBlob(lists("v2", "air-1", {"b.cn"}), "/r/v2.rlrb");
    // Three versions keep the outcomes apart: m2 means the inline lists were used, v2 would mean
    // the blob was adopted, and v1 means the cached pack stayed.
    manifest["version"] = "m2";
    if (row.inline_) manifest["proxy_domains"] = Json::array({"p.com"});
    serve("/r/v2.rlrb", row.answer);
    manifests = {manifest};

    const RoutingPack pack = refresh();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->version, row.version);
    EXPECT_EQ(diskPack()->version, row.version);
    // Only the fixed start of the line is given, because the reason after it depends on how the
    // download failed.
    EXPECT_EQ(logged("[RoutingRules] rlrb-v1 binary fetch failed: "), 1u);
    if (row.inline_) {
      EXPECT_EQ(pack->proxyDomains, std::vector<std::string>{"p.com"});
    }
  }
}

TEST_F(RoutingRulesStoreTest, AManifestWithoutUrlOrWithAnInvalidBlobKeepsTheCachedPack) {
  struct Row {
    const char* name;
    // Gets a copy of the scripted manifest and returns it with one field removed or altered.
    std::function<Json(Json)> manifest;
    const char* line;
  };
  // The first two rows leave nowhere to download from. The last two serve bytes that are not a
  // blob, one with no digest to compare and one whose digest matches the junk, so a matching
  // digest does not spare the body from having to decode.
  const Row rows[] = {
      {"no url", [](Json m) { m.erase("url"); return m; }, "[RoutingRules] rlrb-v1 manifest missing url; falling back"},
      {"empty url", [](Json m) { m["url"] = ""; return m; }, "[RoutingRules] rlrb-v1 manifest missing url; falling back"},
      {"not a blob, no digest", [](Json m) { m.erase("sha256"); return m; },
       "[RoutingRules] rlrb-v1 decode failed; server blob invalid"},
      {"not a blob, digest matches", [](Json m) { m["sha256"] = digestOf(Bytes{'j', 'u', 'n', 'k'}); return m; },
       "[RoutingRules] rlrb-v1 decode failed; server blob invalid"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logLines.clear();
    seedBinary(lists("v1", "air-1", {"a.cn"}));
    makeStore();
    Json manifest = serveBlob(lists("v2", "air-1", {"b.cn"}), "/r/v2.rlrb");
    // Takes the place of the valid blob that serveBlob put at this path.
    serve("/r/v2.rlrb", {.body = Bytes{'j', 'u', 'n', 'k'}});
    manifests = {row.manifest(manifest)};
    ASSERT_EQ(refresh()->version, "v1");
    EXPECT_EQ(logged(row.line), 1u);
    EXPECT_EQ(diskPack()->version, "v1");
  }
}

TEST_F(RoutingRulesStoreTest, TheV3TransportAsksForTheAirportsBlobByDigestAndVersion) {
  mode = ClientBootstrapTransportMode::v3Required;
  airport = test::kTestAirportId;
  net.adoptOrigin();
  const RoutingRuleLists cached = lists("v1", airport, {"a.cn"});
  seedBinary(cached);
  seedSidecar({airport, "m1", "v1", blobUrl("/r/any.rlrb"), digestOf(blobOf(cached)), "\"e1\""});
  makeStore();
  const RoutingRuleLists served = lists("v2", airport, {"b.cn"});
  const std::string sha = digestOf(blobOf(served));
  // The blob is served only at the V3 path, so adopting v2 shows that the path is built from
  // airport, version and digest and not taken from the manifest's URL.
  Json manifest = serveBlob(served, v3Path(airport, "m2", sha));
  // This URL does not decide the V3 path, but it equals the one in the sidecar, which is why "e1"
  // is still sent as the entity tag.
  manifest["url"] = blobUrl("/r/any.rlrb");
  manifest["version"] = "m2";
  // Padding and upper case must be normalised before use: both the request path and the stored
  // identity are expected to hold the plain digest.
  manifest["sha256"] = "  " + toUpperAscii(sha) + " ";
  manifests = {manifest};

  ASSERT_EQ(refresh()->version, "v2");
  ASSERT_EQ(blobRequests().size(), 1u);
  EXPECT_EQ(blobRequests()[0].path, v3Path(airport, "m2", sha));
  EXPECT_EQ(blobRequests()[0].ifNoneMatch, "\"e1\"");
  EXPECT_EQ(store->identity()->sha256, sha);
  EXPECT_EQ(diskPack()->directDomains, served.directDomains);

  // The V3 download checks the digest itself: a body that does not match is a failed download.
  logLines.clear();
  const RoutingRuleLists tampered = lists("v3", airport, {"evil.cn"});
  // The body is served under the path of the earlier digest, so the request succeeds and only the
  // comparison with the content can reject it.
  manifest = serveBlob(tampered, v3Path(airport, "m3", sha));
  manifest["version"] = "m3";
  manifest["sha256"] = sha;
  manifests = {manifest};
  // The manifest has no inline lists to fall back on, so the pack adopted a moment ago, v2,
  // remains in use and on disk.
  ASSERT_EQ(refresh()->version, "v2");
  EXPECT_EQ(logged("[RoutingRules] rlrb-v1 binary fetch failed: "), 1u);
  EXPECT_EQ(diskPack()->version, "v2");
}

TEST_F(RoutingRulesStoreTest, AnEmptyBinaryCacheMeansNoPackAndTheLegacyFileIsNotRead) {
  // An empty file counts as a cache that says there is no pack. That differs from a damaged one,
  // which makes the store go on to the legacy file, as the migration test shows.
  writeText(files().binary(), "");
  writeText(files().legacyJson(), R"({"version":"L1","airport_id":"air-1","direct_domains":["a.cn"]})");
  // Signed out, so no refresh can bring in a pack and hide what loading from disk gave.
  token.reset();
  makeStore();
  test::waitFor(store->ensureLoaded());
  EXPECT_FALSE(store->currentPack());
  EXPECT_FALSE(test::waitFor(store->loadForConnect()));
  // A migration would delete the legacy file in the course of its writes, so its presence proves
  // something only once pending writes are done.
  test::waitFor(store->writesSettled());
  EXPECT_TRUE(std::filesystem::exists(files().legacyJson()));
}

TEST_F(RoutingRulesStoreTest, TheLegacyCacheIsMigratedToTheBinaryCache) {
  struct Row {
    const char* name;
    std::optional<std::string> binary;
  };
  const Row rows[] = {{"legacy file alone", std::nullopt}, {"beside a damaged binary cache", std::string("RLRB-junk")}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logLines.clear();
    // The migration in the previous row leaves a binary cache behind, so each row starts by
    // removing it.
    std::filesystem::remove(files().binary());
    if (row.binary) writeText(files().binary(), *row.binary);
    // The legacy fields are read leniently: fetched_at is a string of Unix seconds, the lists are
    // trimmed and freed of duplicates, and " air-1 " must be trimmed too, or the pack would not
    // match the scope's airport and would be withheld.
    writeText(files().legacyJson(), R"({"version":"L1","airport_id":" air-1 ","fetched_at":"1767225600",)"
                                    R"("direct_domains":["a.cn","a.cn"," b.cn"],"proxy_ips":["1.2.3.4/32"]})");
    token.reset();
    makeStore();
    test::waitFor(store->ensureLoaded());
    const RoutingPack pack = store->currentPack();
    ASSERT_TRUE(pack);
    EXPECT_EQ(pack->version, "L1");
    EXPECT_EQ(pack->directDomains, (std::vector<std::string>{"a.cn", "b.cn"}));
    EXPECT_EQ(pack->fetchedAt, std::chrono::system_clock::from_time_t(1767225600));
    EXPECT_EQ(logged("[RoutingRules] binary cache load failed: "), row.binary ? 1u : 0u);

    // The pack can be in memory while its rewrite is still pending, so the files are inspected
    // only after the writes have settled.
    test::waitFor(store->writesSettled());
    EXPECT_FALSE(std::filesystem::exists(files().legacyJson()));
    const auto disk = diskPack();
    ASSERT_TRUE(disk);
    EXPECT_EQ(disk->version, "L1");
    EXPECT_EQ(disk->directDomains, pack->directDomains);
    EXPECT_EQ(disk->proxyIps, std::vector<std::string>{"1.2.3.4/32"});
  }
}

TEST_F(RoutingRulesStoreTest, ASidecarOfAnotherPackIsIgnored) {
  const RoutingRuleLists cached = lists("v1", "air-1", {"a.cn"});
  const std::string sha = digestOf(blobOf(cached));
  struct Row {
    const char* name;
    RoutingPackIdentity sidecar;
  };
  // The digest is right in both rows. A differing pack version or airport is enough by itself to
  // reject the sidecar.
  const Row rows[] = {
      {"another pack version", {"air-1", "m1", "v0", blobUrl("/r/m1.rlrb"), sha, std::nullopt}},
      {"another airport", {"air-2", "m1", "v1", blobUrl("/r/m1.rlrb"), sha, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logLines.clear();
    clearBlobRequests();
    seedBinary(cached);
    seedSidecar(row.sidecar);
    makeStore();
    test::waitFor(store->ensureLoaded());
    ASSERT_TRUE(store->currentPack());
    EXPECT_FALSE(store->identity());
    EXPECT_EQ(logged("[RoutingRules] pack identity sidecar does not match the cached pack; ignoring it"), 1u);

    // What the sidecar names is downloaded again: nothing vouches for the cached pack.
    Json manifest = serveBlob(lists("v1", "air-1", {"a.cn"}), "/r/m1.rlrb");
    // Version m1 at the sidecar's own URL, with the same lists, would skip the download if the
    // sidecar had been accepted; the single request shows that it was not.
    manifest["version"] = "m1";
    manifests = {manifest};
    ASSERT_TRUE(refresh());
    EXPECT_EQ(blobRequests().size(), 1u);
  }
}

TEST_F(RoutingRulesStoreTest, APackOfAnotherAirportIsNeverReturned) {
  seedBinary(lists("v1", "air-2", {"two.cn"}));
  // Without a session the disk is the only source, so what is returned below depends on the
  // airport check alone.
  token.reset();
  makeStore();
  test::waitFor(store->ensureLoaded());
  EXPECT_FALSE(store->currentPack());
  EXPECT_FALSE(test::waitFor(store->loadForConnect()));
  EXPECT_FALSE(refresh(false));

  airport = "air-2";
  EXPECT_FALSE(store->currentPack());  // a new scope reads the disk again first
  test::waitFor(store->ensureLoaded());
  ASSERT_TRUE(store->currentPack());
  EXPECT_EQ(store->currentPack()->directDomains, std::vector<std::string>{"two.cn"});

  // Going back must hide the pack again: the copy loaded for air-2 may not leak into air-1, and
  // the file on disk still belongs to air-2.
  airport = "air-1";
  EXPECT_FALSE(store->currentPack());
  EXPECT_FALSE(test::waitFor(store->loadForConnect()));
}

TEST_F(RoutingRulesStoreTest, AScopeChangeDuringARefreshDiscardsItsResult) {
  struct Row {
    const char* name;
    std::function<void(StoreFixture&)> change;
    // Whether the pack on disk is valid after the change. A new sign-in or a reset keeps the
    // airport, so v1 may be loaded again; under air-2 the air-1 pack may not.
    bool diskPackInNewScope;
  };
  const Row rows[] = {
      {"sign-in changed", [](StoreFixture& f) { ++f.login; }, true},
      {"scope reset", [](StoreFixture& f) { f.store->resetScope(); }, true},
      {"airport changed", [](StoreFixture& f) { f.airport = "air-2"; }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    airport = "air-1";
    changeEvents = 0;
    geoChecks.clear();
    seedBinary(lists("v1", "air-1", {"a.cn"}));
    makeStore();
    test::waitFor(store->ensureLoaded());
    // Holding the manifest query lets the scope change while the refresh is under way.
    holdQueries = true;
    manifests = {Json{{"format", "json"}, {"version", "j1"}, {"direct_domains", Json::array({"j.cn"})}}};
    const SharedTask<RoutingPack> running(store->refresh(true));
    // The query must have gone out before the change; otherwise the refresh could run wholly in
    // the new scope and its result would be legitimate.
    awaitHeldQueries();

    row.change(*this);
    releaseQuery();
    EXPECT_FALSE(test::waitFor(running.get()));
    EXPECT_EQ(changeEvents, 0);
    EXPECT_TRUE(geoChecks.empty());
    // A late write of j1 would overwrite v1, so the disk is checked only when no write is pending.
    test::waitFor(store->writesSettled());
    EXPECT_EQ(diskPack()->version, "v1");

    holdQueries = false;
    // With no session the load can only find the pack on disk, which makes its presence depend on
    // the new scope alone.
    token.reset();
    test::waitFor(store->ensureLoaded());
    EXPECT_EQ(static_cast<bool>(store->currentPack()), row.diskPackInNewScope);
    // Restored because the next row needs a session for its query to go out.
    token = "session-token";
  }
}

TEST_F(RoutingRulesStoreTest, AColdStartConnectWaitsAtMostThreeSecondsForTheRunningRefresh) {
  struct Row {
    const char* name;
    std::chrono::milliseconds answerAfter;
    bool connectGetsPack;
  };
  // The rows sit on either side of the limit: an answer after 2900 ms is still used, while at
  // exactly 3000 ms the wait is already over.
  const Row rows[] = {{"answer within 3 s", 2900ms, true}, {"still running after 3 s", 3000ms, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logLines.clear();
    queries.clear();
    // The first row caches j1; with that file in place the second would not be a cold start.
    std::filesystem::remove(files().binary());
    makeStore();
    holdQueries = true;
    manifests = {Json{{"format", "json"}, {"version", "j1"}, {"direct_domains", Json::array({"d.cn"})},
                      {"direct_ips", Json::array({"1.1.1.1/32"})}, {"proxy_domains", Json::array({"p.com"})}}};
    // Started before the connect, so that the connect finds a refresh in flight to wait for.
    const SharedTask<RoutingPack> refreshing(store->refresh(true));
    awaitHeldQueries();
    const SharedTask<RoutingPack> connect(store->loadForConnect());
    test::drainEvents();
    // Events are drained and the connect is still pending, so it really waits rather than
    // returning at once without rules.
    ASSERT_FALSE(connect.isDone());

    if (row.connectGetsPack) {
      clock.advance(row.answerAfter);
      releaseQuery();
    } else {
      clock.advance(row.answerAfter);
    }
    const RoutingPack pack = test::waitFor(connect.get());
    EXPECT_EQ(static_cast<bool>(pack), row.connectGetsPack);
    if (row.connectGetsPack) {
      // The count adds domains and IPs: one direct domain and one direct IP make 2 direct, and one
      // proxy domain makes 1 proxy.
      EXPECT_EQ(logged("[RoutingRules] cold-start connect: awaited in-flight refresh, got 2 direct + 1 proxy entries"),
                1u);
    } else {
      EXPECT_EQ(logged("[RoutingRules] cold-start connect: in-flight refresh still running after 3s; proceeding "
                       "with null rules"),
                1u);
      releaseQuery();  // the refresh went on, and the connect's background refresh joined it
    }
    ASSERT_TRUE(test::waitFor(refreshing.get()));
    EXPECT_EQ(store->currentPack()->version, "j1");
    // The refresh, the waiting connect and any background refresh it starts share one query.
    EXPECT_EQ(queries.size(), 1u);
    holdQueries = false;
  }
}

TEST_F(RoutingRulesStoreTest, ThePackIsFetchedAgainOnlyWhenItIsOldEnough) {
  struct Row {
    const char* name;
    bool connect;  // else an unforced refresh
    std::chrono::minutes age;
    bool asks;
  };
  // Ages on both sides of each limit: a connect tolerates an older pack for about five minutes, an
  // unforced refresh for about an hour.
  const Row rows[] = {
      {"connect, 4 minutes old", true, 4min, false},
      {"connect, 6 minutes old", true, 6min, true},
      {"refresh, 59 minutes old", false, 59min, false},
      {"refresh, 61 minutes old", false, 61min, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    queries.clear();
    RoutingRuleLists cached = lists("v1", "air-1", {"a.cn"});
    // The age is written into the cached pack itself, so the clock can stay put and rows do not
    // affect each other's ages.
    cached.fetchedAt = std::chrono::time_point_cast<std::chrono::milliseconds>(clock.now()) - row.age;
    seedBinary(cached);
    makeStore();
    manifests = {Json{{"format", "json"}, {"version", "j1"}, {"direct_domains", Json::array({"j.cn"})}}};
    const RoutingPack pack = row.connect ? test::waitFor(store->loadForConnect()) : refresh(false);
    ASSERT_TRUE(pack);
    // A connect hands back the cached v1 even when it triggers a query, since the new pack arrives
    // in the background. An unforced refresh waits, so it returns j1 once the pack is too old.
    EXPECT_EQ(pack->version, row.connect ? "v1" : (row.asks ? "j1" : "v1"));
    settle();  // the background refresh the connect may have started
    EXPECT_EQ(queries.size(), row.asks ? 1u : 0u);
  }
}

TEST_F(RoutingRulesStoreTest, ConcurrentRefreshesShareOneRequest) {
  makeStore();
  holdQueries = true;
  manifests = {Json{{"format", "json"}, {"version", "j1"}, {"direct_domains", Json::array({"j.cn"})}}};
  const SharedTask<RoutingPack> first(store->refresh(true));
  const SharedTask<RoutingPack> second(store->refresh(true));
  awaitHeldQueries();
  test::drainEvents();
  // Both refreshes have had the chance to run and the answer is still held, so a second request
  // would be visible by now.
  EXPECT_EQ(queries.size(), 1u);
  releaseQuery();
  const RoutingPack a = test::waitFor(first.get());
  ASSERT_TRUE(a);
  EXPECT_EQ(test::waitFor(second.get()), a);
}

TEST_F(RoutingRulesStoreTest, AFailedCacheWriteAdoptsNothingAndKeepsTheOldFile) {
  struct Row {
    const char* name;
    bool refuseRename;
    std::string airport;  // of the scope
    std::optional<std::string> inUse;  // the version in use afterwards
  };
  // In the first row v1 remains usable after the failed write. In the second the encoder refuses
  // the 300-character airport id, and the pack on disk belongs to air-1, so that scope has no
  // pack.
  const Row rows[] = {
      {"rename refused after the bytes were flushed", true, "air-1", "v1"},
      {"a pack the encoder refuses", false, std::string(300, 'a'), std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logLines.clear();
    changeEvents = 0;
    airport = row.airport;
    seedBinary(lists("v1", "air-1", {"a.cn"}));
    const std::string before = fileBytes(files().binary());
    makeStore();
    test::waitFor(store->ensureLoaded());
    manifests = {Json{{"format", "json"}, {"version", "j1"}, {"direct_domains", Json::array({"j.cn"})}}};
    if (row.refuseRename) {
      // The hook runs on the finished temporary file just before the rename. It lets the sidecar's
      // file through and fails the others with a full-disk error, so it is the pack's own write
      // that breaks.
      detail::setAtomicWriteHookForTesting([](const std::filesystem::path& temp) {
        if (temp.filename().string().rfind(".routing_rules.bin.meta", 0) != 0)
          throw FileSystemException("Cannot rename file", temp.string(), OsError{28, "No space left on device"});
      });
    }
    const RoutingPack pack = refresh();
    // The hook is set through a free function, not on the store, so it is cleared before the
    // checks and cannot affect later writes.
    detail::setAtomicWriteHookForTesting({});

    EXPECT_EQ(pack ? std::optional<std::string>(pack->version) : std::nullopt, row.inUse);
    EXPECT_EQ(store->currentPack() ? std::optional<std::string>(store->currentPack()->version) : std::nullopt,
              row.inUse);
    EXPECT_EQ(changeEvents, 0);
    // One failure gives two lines: the save reports it, then the refresh that depended on the save
    // fails as well.
    EXPECT_EQ(logged("[RoutingRules] cache save failed: "), 1u);
    EXPECT_EQ(logged("[RoutingRules] refresh failed: "), 1u);
    EXPECT_EQ(fileBytes(files().binary()), before);
    // A write that fails after flushing its bytes must also remove its temporary file.
    for (const auto& entry : std::filesystem::directory_iterator(support))
      EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
  }
}

TEST_F(RoutingRulesStoreTest, AFailedGeoTagCheckIsLoggedAndTheRefreshSucceeds) {
  failGeoCheck = true;
  makeStore();
  manifests = {Json{{"format", "json"}, {"version", "j1"}, {"direct_domains", Json::array({"geosite:cn"})}}};
  ASSERT_EQ(refresh()->version, "j1");
  // The tag check only informs: its error ends in the log, and j1 is adopted regardless.
  EXPECT_EQ(logged("[RoutingRules] geo capability diff failed: StateError: capability query failed"), 1u);
}

TEST_F(RoutingRulesStoreTest, ClearingDeletesEveryCacheFileAndTheMemoryPack) {
  const RoutingRuleLists cached = lists("v1", "air-1", {"a.cn"});
  seedBinary(cached);
  seedSidecar({"air-1", "m1", "v1", blobUrl("/r/m1.rlrb"), std::nullopt, std::nullopt});
  writeText(files().legacyJson(), "{}");
  // The first three names follow the two shapes of leftover temporary files, for the pack and for
  // its sidecar, and must go. The last two merely sit beside them or share a prefix, and must
  // stay.
  for (const char* name : {"routing_rules.bin.tmp.18c0ffee", ".routing_rules.bin.0123456789ab.tmp",
                           ".routing_rules.bin.meta.json.0123456789ab.tmp", "other.txt", "routing_rules.binx"})
    writeText(support / name, "x");
  // A folder whose name fits the pattern is left alone, since clearing removes files only.
  std::filesystem::create_directory(support / "routing_rules.bin.tmp.folder");
  token.reset();
  makeStore();
  test::waitFor(store->ensureLoaded());
  ASSERT_TRUE(store->currentPack());

  test::waitFor(store->clearCache());
  EXPECT_FALSE(store->currentPack());
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(support)) left.insert(entry.path().filename().string());
  // Comparing the whole directory also shows that the binary cache, the sidecar and the legacy
  // file are gone.
  EXPECT_EQ(left, (std::set<std::string>{"other.txt", "routing_rules.binx", "routing_rules.bin.tmp.folder"}));
}

TEST_F(RoutingRulesStoreTest, ClearingWaitsForTheRunningWriteAndFailsWhenAFileCannotGo) {
  makeStore();
  manifests = {Json{{"format", "json"}, {"version", "j1"}, {"direct_domains", Json::array({"j.cn"})}}};
  // The cache write is held on its worker, its bytes flushed, right before it replaces the file.
  std::atomic<bool> writing = false;
  std::promise<void> release;
  // A shared future can be copied into the hook and waited on more than once, so after the release
  // later writes pass straight through.
  const std::shared_future<void> go = release.get_future().share();
  detail::setAtomicWriteHookForTesting([&writing, go](const std::filesystem::path&) {
    writing = true;
    go.wait();
  });
  const SharedTask<RoutingPack> refreshing(store->refresh(true));
  // Clearing must start while the write is inside the hook; started earlier, it might find nothing
  // to wait for.
  ASSERT_TRUE(test::waitUntil([&] { return writing.load(); }));
  const SharedTask<void> clearing(store->clearCache());
  test::drainEvents();
  // If clearing finished now, the held write would then put its file in place and bring the
  // deleted cache back.
  EXPECT_FALSE(clearing.isDone());
  release.set_value();
  test::waitFor(clearing.get());
  // The hook refers to a local variable of this test, so it must be gone before the test returns.
  detail::setAtomicWriteHookForTesting({});
  // The write was allowed to finish, yet the refresh gives no pack and reports no change, because
  // the cache was cleared under it.
  EXPECT_FALSE(test::waitFor(refreshing.get()));
  EXPECT_FALSE(std::filesystem::exists(files().binary()));
  EXPECT_FALSE(store->currentPack());
  EXPECT_EQ(changeEvents, 0);

  // A folder with something in it stands where the legacy file would be and cannot be removed like
  // a file. Clearing has to report this by throwing, so a caller does not believe the cache is
  // gone.
  std::filesystem::create_directories(files().legacyJson() / "held");
  EXPECT_THROW(test::waitFor(store->clearCache()), FileSystemException);
}

}  // namespace
}  // namespace kq
