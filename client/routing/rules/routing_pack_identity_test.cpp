// The identity sidecar's reader and writer.
#include <gtest/gtest.h>

#include "client/routing/rules/routing_pack_identity.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Compares the whole optional, so one check covers both the rejected objects and every field of
// the accepted ones.
TEST(RoutingPackIdentityTest, ReadsTheSidecarLeniently) {
  struct Row {
    const char* name;
    const char* json;
    std::optional<RoutingPackIdentity> expected;
  };
  // The rows show two degrees of leniency. Required fields and the pack version accept numbers, so
  // 7 becomes "7", but an etag of 5 reads as absent because optional fields must be strings. The
  // first row also shows trimming, the digest's change from "AAAA" to "aaaa", and an etag that
  // keeps its inner quotes.
  const Row rows[] = {
      {"all fields",
       R"({"airport_id":" air-1 ","manifest_version":" m1 ","pack_version":"v1","url":"https://b/x","sha256":" AAAA )"
       R"(","etag":" \"e\" "})",
       RoutingPackIdentity{"air-1", "m1", "v1", "https://b/x", "aaaa", "\"e\""}},
      {"numbers in text fields", R"({"airport_id":7,"manifest_version":3,"pack_version":2,"url":"u"})",
       RoutingPackIdentity{"7", "3", "2", "u", std::nullopt, std::nullopt}},
      {"no pack version", R"({"airport_id":"a","manifest_version":"m","url":"u"})",
       RoutingPackIdentity{"a", "m", "", "u", std::nullopt, std::nullopt}},
      {"blank or mistyped optional fields", R"({"airport_id":"a","manifest_version":"m","url":"u","sha256":"  ","etag":5})",
       RoutingPackIdentity{"a", "m", "", "u", std::nullopt, std::nullopt}},
      {"blank airport", R"({"airport_id":"  ","manifest_version":"m","url":"u"})", std::nullopt},
      {"no manifest version", R"({"airport_id":"a","url":"u"})", std::nullopt},
      {"null url", R"({"airport_id":"a","manifest_version":"m","url":null})", std::nullopt},
      {"empty url", R"({"airport_id":"a","manifest_version":"m","url":""})", std::nullopt},
      {"a list", R"([{"airport_id":"a","manifest_version":"m","url":"u"}])", std::nullopt},
  };
  for (const Row& row : rows) {
    // Puts the row's name in a failure message; without it, a mismatch would not say which JSON
    // text caused it.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(RoutingPackIdentity::fromJson(Json::parse(row.json)), row.expected);
  }
}

// The comparison is on exact text, which works because ordered_json keeps keys in insertion order.
// Reordering the writes in toJson breaks these expectations.
TEST(RoutingPackIdentityTest, WritesOptionalFieldsOnlyWhenPresent) {
  EXPECT_EQ(RoutingPackIdentity({"a", "m", "v", "u", std::nullopt, std::nullopt}).toJson().dump(),
            R"({"airport_id":"a","manifest_version":"m","pack_version":"v","url":"u"})");
  // These values are already trimmed and lower-case, so reading them back changes nothing and the
  // round trip below can demand equality.
  const RoutingPackIdentity full{"a", "m", "v", "u", std::string(64, 'f'), "\"e\""};
  EXPECT_EQ(full.toJson().dump(), R"({"airport_id":"a","manifest_version":"m","pack_version":"v","url":"u","sha256":")" +
                                      std::string(64, 'f') + R"(","etag":"\"e\""})");
  EXPECT_EQ(RoutingPackIdentity::fromJson(full.toJson()), full);
}

}  // namespace
}  // namespace kq
