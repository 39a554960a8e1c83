/*
 * Checks the bootstrap document parser and the small helpers around it from the caller's side. A
 * table of rows each makes one edit to a fresh valid document, parses it, and compares the
 * outcome, flattened to text by verdict(), with an expected string. The remaining tests look at
 * what a successful parse returns and at the helpers for airport ids, HTTPS origins, content
 * types, HTTP statuses and contract answers. Each test builds its own input, so they can run in
 * any order.
 */
#include "client/panel/bootstrap_document.h"

#include <gtest/gtest.h>

#include <functional>

#include "client/foundation/errors/panel_exceptions.h"
#include "client/panel/testing/bootstrap_fixture.h"

namespace kq {
namespace {

using nlohmann::ordered_json;
using test::kTestAirportId;
using test::validBootstrapDocument;

// The failure of a document, as "<kind>" or "<kind>: <detail>"; "ok" when it passes.
std::string verdict(const ordered_json& document) {
  // Only ClientBootstrapException is turned into text. Any other exception, such as a type error
  // from the JSON library, leaves this function and makes the test fail instead of being mistaken
  // for a verdict.
  try {
    parseBootstrapDocument(document, kTestAirportId);
    return "ok";
  } catch (const ClientBootstrapException& e) {
    // The detail is optional: a wrong service id gives the bare "scopeMismatch", while a schema
    // failure adds its place, as in "schemaInvalid: root.type".
    return std::string(enumName(e.failure())) + (e.detail() ? ": " + *e.detail() : "");
  }
}

// One row of the table: a single edit and the verdict it must lead to. The name also becomes part
// of the GoogleTest test name, so it must be unique and hold only ASCII letters, digits and
// underscores.
struct SchemaRow {
  const char* name;
  // Gets the document by reference, so a row can edit a member, erase it, or replace the root
  // itself as "root_not_object" does.
  std::function<void(ordered_json&)> change;
  const char* expected;
};

class BootstrapDocumentSchema : public ::testing::TestWithParam<SchemaRow> {};

TEST_P(BootstrapDocumentSchema, OneChangeGivesItsVerdict) {
  // Built anew for each row, so an edit cannot leak into the next one and the verdict can be put
  // down to that edit alone.
  ordered_json document = validBootstrapDocument();
  GetParam().change(document);
  EXPECT_EQ(verdict(document), GetParam().expected);
}

// Non-const operator[] adds a null member when the key is absent and throws on an array, so this
// shortcut suits only rows whose root is still an object holding "config".
ordered_json& config(ordered_json& d) { return d["config"]; }

// Several rows sit on a limit: a latency multiplier of 1000000 passes while 1000000.5 and 0 fail,
// and 65 bytes of panel type or 65 DNS entries are too many. A service id with a space fails as
// malformed text, while a well-formed id of another airport gives scopeMismatch, so the two cases
// stay distinguishable. When a limit changes in the parser, the row beside it has to move too.
INSTANTIATE_TEST_SUITE_P(
    Rows, BootstrapDocumentSchema,
    ::testing::Values(
        SchemaRow{"valid", [](ordered_json&) {}, "ok"},
        SchemaRow{"root_not_object", [](ordered_json& d) { d = ordered_json::array(); }, "schemaInvalid: root.type"},
        SchemaRow{"links_missing", [](ordered_json& d) { d.erase("links"); }, "schemaInvalid: root.links.missing"},
        SchemaRow{"api_version", [](ordered_json& d) { d["api_version"] = "v2"; }, "schemaInvalid: root.api_version"},
        SchemaRow{"schema", [](ordered_json& d) { d["schema"] = "client-bootstrap@2"; }, "schemaInvalid: root.schema"},
        SchemaRow{"contract_link", [](ordered_json& d) { d["links"]["client_contract"] = "/x"; },
                  "schemaInvalid: links.client_contract"},
        SchemaRow{"announcement_missing", [](ordered_json& d) { config(d).erase("announcement"); },
                  "schemaInvalid: config.announcement.missing"},
        SchemaRow{"announcement_object", [](ordered_json& d) { config(d)["announcement"] = ordered_json::object(); },
                  "schemaInvalid: config.announcement"},
        SchemaRow{"service_id_space", [](ordered_json& d) { config(d)["service_id"] = "AIRPORT 1"; },
                  "schemaInvalid: config.service_id.scope"},
        SchemaRow{"service_id_other", [](ordered_json& d) { config(d)["service_id"] = "AIRPORT_00000000000B"; },
                  "scopeMismatch"},
        SchemaRow{"service_id_number", [](ordered_json& d) { config(d)["service_id"] = 7; },
                  "schemaInvalid: config.service_id.type"},
        SchemaRow{"service_name_empty", [](ordered_json& d) { config(d)["service_name"] = ""; },
                  "schemaInvalid: config.service_name.length"},
        SchemaRow{"service_name_invisible", [](ordered_json& d) { config(d)["service_name"] = "Te\u200Bst"; },
                  "schemaInvalid: config.service_name.control"},
        SchemaRow{"panel_type_65_bytes", [](ordered_json& d) { config(d)["panel_type"] = std::string(65, 'p'); },
                  "schemaInvalid: config.panel_type.length"},
        SchemaRow{"invite_domain_http", [](ordered_json& d) { config(d)["invite_domain"] = "http://a.example"; },
                  "schemaInvalid: config.invite_domain.url"},
        SchemaRow{"dns_ipv4", [](ordered_json& d) { config(d)["dns_list"] = {"1.1.1.1"}; }, "ok"},
        SchemaRow{"dns_https_with_path",
                  [](ordered_json& d) { config(d)["dns_list"] = {"https://dns.example/dns-query"}; }, "ok"},
        SchemaRow{"dns_host_port_path", [](ordered_json& d) { config(d)["dns_list"] = {"dns.example:53/q"}; },
                  "schemaInvalid: config.dns_list.entry"},
        SchemaRow{"dns_65_items",
                  [](ordered_json& d) { config(d)["dns_list"] = std::vector<std::string>(65, "1.1.1.1"); },
                  "schemaInvalid: config.dns_list.items"},
        SchemaRow{"api_domains_empty", [](ordered_json& d) { config(d)["api_domains"] = ordered_json::array(); },
                  "schemaInvalid: config.api_domains.items"},
        SchemaRow{"api_domains_path", [](ordered_json& d) { config(d)["api_domains"] = {"https://a.example/api"}; },
                  "schemaInvalid: config.api_domains.origin"},
        SchemaRow{"bootstrap_domains_query",
                  [](ordered_json& d) { config(d)["bootstrap_domains"] = {"https://a.example/?x=1"}; },
                  "schemaInvalid: config.bootstrap_domains.origin"},
        SchemaRow{"send_verify_missing", [](ordered_json& d) { config(d)["features"].erase("send_verify"); },
                  "schemaInvalid: features.send_verify.missing"},
        SchemaRow{"enable_invite_text", [](ordered_json& d) { config(d)["features"]["enable_invite"] = "true"; },
                  "schemaInvalid: features.enable_invite.type"},
        SchemaRow{"max_devices_negative", [](ordered_json& d) { config(d)["features"]["max_devices"] = -1; },
                  "schemaInvalid: features.max_devices.int"},
        SchemaRow{"latency_top", [](ordered_json& d) { config(d)["features"]["latency_multiplier"] = 1000000; }, "ok"},
        SchemaRow{"latency_above", [](ordered_json& d) { config(d)["features"]["latency_multiplier"] = 1000000.5; },
                  "schemaInvalid: features.latency_multiplier"},
        SchemaRow{"latency_zero", [](ordered_json& d) { config(d)["features"]["latency_multiplier"] = 0; },
                  "schemaInvalid: features.latency_multiplier"},
        SchemaRow{"colour_lower_case", [](ordered_json& d) { config(d)["branding"]["primary_color"] = "#5b59c9"; },
                  "schemaInvalid: branding.primary_color"},
        SchemaRow{"colour_null", [](ordered_json& d) { config(d)["branding"]["error_color"] = nullptr; },
                  "schemaInvalid: branding.error_color"},
        SchemaRow{"theme_version_2", [](ordered_json& d) { config(d)["branding"]["theme_version"] = 2; },
                  "schemaInvalid: branding.theme_version"},
        SchemaRow{"logo_http", [](ordered_json& d) { config(d)["branding"]["logo_url"] = "http://a.example/l.png"; },
                  "schemaInvalid: branding.logo_url.url"},
        SchemaRow{"format_empty", [](ordered_json& d) { config(d)["subscription"]["formats"] = {""}; },
                  "schemaInvalid: subscription.formats.entry.length"},
        SchemaRow{"auto_update_number", [](ordered_json& d) { config(d)["subscription"]["auto_update"] = 1; },
                  "schemaInvalid: subscription.auto_update.type"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BootstrapDocument, ValidatedObjectKeepsKnownKeysAndCheckedValues) {
  // The origin is deliberately not in normal form: upper-case host, default port and trailing
  // slash. The api_domains check below shows that the result carries the normalised value, not the
  // input.
  ordered_json document = validBootstrapDocument("https://API.example:443/");
  config(document)["extra"] = 1;
  config(document)["subscription"]["formats"] = {"clash", "quantumult", "singbox", "clash"};
  config(document)["branding"]["qq_group"] = "123";
  // Kept const on purpose: operator[] on a non-const object would insert missing members as null
  // and could disturb the contains() checks.
  const ordered_json c = parseBootstrapDocument(document, kTestAirportId);
  // Unknown members are dropped without an error, at the top level here and inside "branding" on
  // the next line, so an added field does not break the parse.
  EXPECT_FALSE(c.contains("extra"));
  EXPECT_FALSE(c["branding"].contains("qq_group"));
  EXPECT_EQ(c["api_domains"], ordered_json({"https://api.example"}));
  // Filtering removes the unsupported "quantumult" but keeps the order and the repeated "clash":
  // four entries go in and three come out. Code that uses the list must cope with duplicates.
  EXPECT_EQ(c["subscription"]["formats"], ordered_json({"clash", "singbox", "clash"}));
  // This test sets no multiplier, and the result must not carry one, so a reader of the result has
  // to handle its absence.
  EXPECT_FALSE(c["features"].contains("latency_multiplier"));
}

TEST(BootstrapDocument, AirportIdRules) {
  EXPECT_TRUE(isValidAirportId(kTestAirportId));
  EXPECT_FALSE(isValidAirportId(""));
  EXPECT_FALSE(isValidAirportId("AIRPORT 1"));
  EXPECT_FALSE(isValidAirportId("AIRPORT\\1"));
  // The length limit is inclusive: 256 characters pass and 257 fail.
  EXPECT_FALSE(isValidAirportId(std::string(257, 'A')));
  EXPECT_TRUE(isValidAirportId(std::string(256, 'A')));
}

TEST(BootstrapDocument, HttpsOriginsAreNormalised) {
  // Each row pairs an input with its normal form, and nullopt means refused. The host is
  // lower-cased, and port 443 and a lone trailing slash are dropped, whereas 8443 stays because it
  // names a different origin. A path, user info, fragment, missing host or leading blank is
  // refused rather than trimmed away.
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"https://Api.Example", "https://api.example"},
      {"https://api.example:443/", "https://api.example"},
      {"https://api.example:8443", "https://api.example:8443"},
      {"https://127.0.0.1:9/", "https://127.0.0.1:9"},
      {"https://api.example/v1", std::nullopt},
      {"http://api.example", std::nullopt},
      {"https://user@api.example", std::nullopt},
      {"https://api.example#f", std::nullopt},
      {"https:///path", std::nullopt},
      {" https://api.example", std::nullopt},
  };
  // The input is added to the message because the rows share one EXPECT line, which alone would
  // not tell which of them failed.
  for (const auto& [text, origin] : rows) EXPECT_EQ(normalizeHttpsOrigin(text), origin) << text;
}

TEST(BootstrapDocument, JsonContentTypes) {
  // A missing charset is accepted, the comparison ignores case, and an unrelated parameter such as
  // boundary does no harm. Only a charset other than UTF-8 or another media type leads to refusal.
  EXPECT_TRUE(isJsonUtf8ContentType("application/json"));
  EXPECT_TRUE(isJsonUtf8ContentType("Application/JSON; charset=UTF-8"));
  EXPECT_TRUE(isJsonUtf8ContentType("application/json; boundary=x"));
  EXPECT_FALSE(isJsonUtf8ContentType("text/json"));
  EXPECT_FALSE(isJsonUtf8ContentType("application/json; charset=latin-1"));
  EXPECT_FALSE(isJsonUtf8ContentType(""));
}

TEST(BootstrapDocument, FailureByStatus) {
  using F = ClientBootstrapFailure;
  // Statuses with a meaning of their own carry no detail; the others keep the number as
  // "http_<status>". 429 is grouped with 503 as unavailable, not with 400 as rejected, and 201
  // counts as rejected although it is a 2xx status.
  const std::vector<std::pair<int, std::pair<F, std::optional<std::string>>>> rows = {
      {301, {F::redirectRefused, std::nullopt}}, {403, {F::airportInactive, std::nullopt}},
      {404, {F::airportNotFound, std::nullopt}}, {429, {F::unavailable, "http_429"}},
      {503, {F::unavailable, "http_503"}},       {400, {F::requestRejected, "http_400"}},
      {201, {F::requestRejected, "http_201"}}};
  for (const auto& [status, expected] : rows) EXPECT_EQ(bootstrapFailureForStatus(status), expected) << status;
}

TEST(BootstrapDocument, ContractFromEnvelopeOrBareObject) {
  const ordered_json contract{{"schema", "provider-v3-contract@1"}};
  EXPECT_EQ(contractFromAnswer({{"code", 0}, {"data", contract}}), contract);
  // With a non-zero code the answer comes back whole, so the "data" of a failed envelope is not
  // mistaken for a contract.
  const ordered_json failed{{"code", 5}, {"data", contract}};
  EXPECT_EQ(contractFromAnswer(failed), failed);
  EXPECT_EQ(contractFromAnswer(contract), contract);
  // Only an object can be a contract or an envelope; an array gives nullopt rather than an
  // exception.
  EXPECT_EQ(contractFromAnswer(ordered_json::array()), std::nullopt);
}

}  // namespace
}  // namespace kq
