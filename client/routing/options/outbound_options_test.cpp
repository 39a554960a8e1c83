/*
 * Checks the option readers with tables of JSON input and expected result, one table per reader.
 * Each row is parsed afresh and run alone, so rows can be added or moved freely, and the input
 * text is printed when a row fails. Between them the rows pin which spelling and which level wins,
 * and what becomes of null, empty and unconvertible values.
 */
#include "client/routing/options/outbound_options.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Comparing dumped text also checks the key order, because ordered_json writes keys in the order
// they were inserted.
std::string dumpOrNone(const std::optional<Json>& v) { return v ? v->dump() : "none"; }

TEST(OutboundOptions, HandshakeRace) {
  // Text, decimal and hexadecimal forms all convert: "250" gives 250, 12.7 is cut to 12 and "0x10"
  // gives 16. A null gives way to the next spelling, while "fast" or "x" moves the search on to
  // the next block.
  const struct {
    const char* settings;
    std::optional<std::int64_t> want;
  } rows[] = {
      {R"({"hr":"250"})", 250},
      {R"({"handshakeRace":"fast","reality-opts":{"hr":80}})", 80},
      {R"({"handshake_race":12.7})", 12},
      {R"({"handshakeRace":null,"hr":5})", 5},
      {R"({"tlsSettings":"not a map","tlsOpts":{"handshake-race":"0x10"}})", 16},
      {R"({"realitySettings":{"hr":"x"},"tls-opts":{"hr":3}})", 3},
      {R"({})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(CoreOutboundBuilder::handshakeRace(Json::parse(r.settings)), r.want) << r.settings;
}

TEST(OutboundOptions, Sockopt) {
  // In the "sockOpt" row the empty "interface" of the block hides "eth0" and is then dropped,
  // while tcpCongestion, absent from the block, comes from the settings.
  const struct {
    const char* settings;
    const char* want;
  } rows[] = {
      {R"({"so":{"tcp_fast_open":"yes"}})", R"({"tcpFastOpen":true})"},
      {R"({"tcpFastOpen":"maybe"})", "none"},
      {R"({"streamSettings":{"sockopt":{"tcpNoDelay":"off"}},"mark":"0x20"})", R"({"mark":32,"tcpNoDelay":false})"},
      // A value in the block that does not convert hides the settings' own value.
      {R"({"sockopt":{"mark":"x"},"mark":5})", "none"},
      {R"({"sockOpt":{"interface":"","bind_addr":"10.0.0.2"},"interface":"eth0","tcpCongestion":"bbr"})",
       R"({"tcpCongestion":"bbr","bindAddr":"10.0.0.2"})"},
      {R"({"tcp_keep_alive_interval":" 15 ","tcpKeepAliveInterval":null})", R"({"tcpKeepAliveInterval":15})"},
      {R"({"fragment-packets":"tlshello","fragment-length":"100-200"})",
       R"({"fragment":{"packets":"tlshello","length":"100-200"}})"},
      {R"({"so":{"fragment":{"interval":"10-20"}},"fragmentPackets":"1-3"})", R"({"fragment":{"interval":"10-20"}})"},
      {R"({"so":{"mark":1},"fragmentOpt":{"packets":"1-1"}})", R"({"mark":1,"fragment":{"packets":"1-1"}})"},
      {R"("not a map")", "none"},
  };
  for (const auto& r : rows) EXPECT_EQ(dumpOrNone(CoreOutboundBuilder::sockopt(Json::parse(r.settings))), r.want) << r.settings;
}

TEST(OutboundOptions, Fragment) {
  // The row with "fragment":"text" shows that a fragment key that is not a map is passed over for
  // the flat keys.
  const struct {
    const char* map;
    const char* want;
  } rows[] = {
      {R"({"fragment":{"packets":"tlshello","length":null},"fragment_length":7})", R"({"packets":"tlshello","length":"7"})"},
      {R"({"fragment":"text","fragment_interval":"5"})", R"({"interval":"5"})"},
      {R"({"fragmentPackets":""})", "none"},
      {R"(3)", "none"},
  };
  for (const auto& r : rows) EXPECT_EQ(dumpOrNone(CoreOutboundBuilder::fragment(Json::parse(r.map))), r.want) << r.map;
}

TEST(OutboundOptions, PersonaTemplateId) {
  // One of the rows without a result has an empty templateId in the template: it hides "pack"
  // rather than falling back to it.
  const struct {
    const char* settings;
    std::optional<std::string> want;
  } rows[] = {
      {R"({"tid":"t1"})", "t1"},
      {R"({"templateId":"","tid":"hidden","tovaque":{"templateId":"blk"}})", "blk"},
      {R"({"persona_pack":{"template":{"template_id":"deep"}}})", "deep"},
      {R"({"personaPack":{"templateId":"pack","template":{"x":1}}})", "pack"},
      {R"({"personaPack":{"templateId":"pack","template":{"templateId":""}}})", std::nullopt},
      {R"({"ss":{"tovaque":{"persona-pack":{"template-id":7}}},"personaPack":{"templateId":"top"}})", "7"},
      {R"({"_tessoran_streamSettings":{"tovaque":{"tid":"inner"}}})", "inner"},
      {R"({"personaPack":"not a map"})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(CoreOutboundBuilder::personaTemplateId(Json::parse(r.settings)), r.want) << r.settings;
}

TEST(OutboundOptions, TovaqueOptions) {
  // Here the top level wins over the block, so coverTraffic is "top" and not "block". Blank text
  // drops race, whereas keyQuery keeps the plain text "q" although it is a structured option.
  const struct {
    const char* settings;
    const char* want;
  } rows[] = {
      {R"({"cover-traffic":"top","tovaque":{"coverTraffic":"block","persona":"p"}})",
       R"({"coverTraffic":"top","persona":"p"})"},
      {R"({"siteProfile":"","site_profile":"hidden","domain_type":5})", R"({"domainType":"5"})"},
      {R"({"coverRoutes":["/a"],"race":" ","keyQuery":"q","udp-association":{"on":true}})",
       R"({"coverRoutes":["/a"],"keyQuery":"q","udpAssociation":{"on":true}})"},
      {R"({"so":{"fragment-packets":"1-3"},"mark":1})", R"({"fragment":{"packets":"1-3"}})"},
      {R"({"tovaque":{"sockopt":{"fragmentLength":"9"}}})", R"({"fragment":{"length":"9"}})"},
      {R"({"fragment_opt":{"packets":"x"},"so":{"fragmentPackets":"y"}})", R"({"fragment":{"packets":"x"}})"},
      {R"({"persona_pack":{"template":{"template_id":"t"}},"persona_pack_id":"pid"})",
       R"({"personaPackId":"pid","personaPack":{"template":{"template_id":"t"}},"templateId":"t"})"},
      {R"("x")", "{}"},
  };
  for (const auto& r : rows) EXPECT_EQ(CoreOutboundBuilder::tovaqueOptions(Json::parse(r.settings)).dump(), r.want) << r.settings;
}

TEST(OutboundOptions, DeepCopyIsIndependent) {
  Json original = {{"a", {{"b", 1}}}};
  Json copy = deepCopyJson(original);
  copy["a"]["b"] = 2;
  EXPECT_EQ(original["a"]["b"], 1);
  // JSON has no infinity; dump writes null for it, and the parse reads that back.
  EXPECT_EQ(deepCopyJson(Json(std::numeric_limits<double>::infinity())), Json(nullptr));
}

}  // namespace
}  // namespace kq
