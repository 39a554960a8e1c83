/*
 * Checks the pure text functions with tables of inputs, then builds each card and reads its labels
 * back by object name. The helpers turn those labels into string lists, so one comparison covers
 * content, number and order of the chips. Cards are never shown; events are sent to them directly.
 * The object names used here must therefore stay equal to the ones the cards set.
 */
#include "client/bundles/ui/phase_c_tiles.h"

#include <gtest/gtest.h>

#include <set>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

namespace kq {
namespace {

// Value chips are read by accessible name because their text holds markup, while tag chips have
// none and are read by text. The order is that in which the card created its children.
QStringList chipsOf(QWidget& tile, const char* key) {
  QStringList out;
  for (QLabel* chip : tile.findChildren<QLabel*>(QString::fromLatin1(key))) {
    out << (chip->accessibleName().isEmpty() ? chip->text() : chip->accessibleName());
  }
  return out;
}

// Decodes as UTF-8 so that the Chinese literals compare correctly.
QStringList texts(std::initializer_list<const char*> items) {
  QStringList out;
  for (const char* item : items) out << QString::fromUtf8(item);
  return out;
}

// A missing label gives a null string, which compares equal to an empty one, so this cannot tell
// the two apart.
QString textOf(QWidget& tile, const char* key) {
  auto* label = tile.findChild<QLabel*>(QString::fromLatin1(key));
  return label ? label->text() : QString();
}

TEST(PhaseCTiles, TheActivityLineNamesTheLargestWholeUnit) {
  struct Case {
    std::int64_t since;
    std::int64_t now;
    bool chinese;
    const char* text;
  };
  // The pairs sit on both sides of each unit's limit: spans of 59 and 60, 3599 and 3600, 86399 and
  // 86400 seconds. The first two rows cover unknown times, the next two a start one second ahead
  // of now.
  const Case cases[] = {
      {0, 100, false, "Active since: unknown"},         {-5, 100, true, "激活时间未知"},
      {101, 100, false, "Active since (unix): 101"},    {101, 100, true, "激活时刻: 101"},
      {1000, 1059, false, "Active for 59s"},            {1000, 1060, false, "Active for 1m"},
      {1000, 4599, false, "Active for 59m"},            {1000, 4600, false, "Active for 1h"},
      {1000, 87399, false, "Active for 23h"},           {1000, 87400, false, "Active for 1d"},
      {1000, 4600, true, "已激活 1小时"},                {1000, 1300, true, "已激活 5分钟"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatActiveSince(c.since, c.now, c.chinese), c.text) << c.since << " " << c.now;
}

TEST(PhaseCTiles, KindLabelsKnowTheirKindsAndShowOthersUnchanged) {
  EXPECT_EQ(personaKindLabel("low_latency", false), "Low latency");
  EXPECT_EQ(personaKindLabel("lossy_network", true), "弱网络");
  // The lookup is case-sensitive, so a differently written kind is treated as unlisted and comes
  // back unchanged.
  EXPECT_EQ(personaKindLabel("Low_Latency", false), "Low_Latency");
  EXPECT_EQ(personaKindLabel("", true), "(未知)");
  EXPECT_EQ(schedulerKindLabel("kelvora_bandit", false), "Kelvora bandit");
  EXPECT_EQ(schedulerKindLabel("kelvora_bandit", true), "Kelvora 多臂赌博机");
  EXPECT_EQ(schedulerKindLabel("Round_Robin", false), "Round_Robin");
  EXPECT_EQ(schedulerKindLabel("", false), "(unknown)");
  const char* known[] = {"interactive_messaging", "short_video_like", "social_feed_like", "background_sync",
                         "voice_call_like", "low_latency", "battery_saver", "lossy_network"};
  // A set drops duplicates, so it reaches eight entries only if no two known kinds share an icon.
  std::set<Glyph> icons;
  for (const char* kind : known) icons.insert(personaKindIcon(kind));
  EXPECT_EQ(icons.size(), 8u) << "each known kind has an icon of its own";
  EXPECT_EQ(personaKindIcon("other"), personaKindIcon(""));
  // The fallback must differ from the known icons too, or an unlisted kind would look like a
  // listed one.
  EXPECT_FALSE(icons.count(personaKindIcon("other")));
}

TEST(PhaseCTiles, CardsShowTheirKindsChipsAndTagsAndATapShowsTheRecord) {
  int taps = 0;
  // Modes and tags are left unset to exercise the "?" chips and the skipped tag block.
  PacketTemplateRow bare;
  bare.templateId = "t1";
  bare.schemaVersion = 2;
  bare.sequence = 9;
  PacketTemplateTile packet(bare, 0, false, [&] { ++taps; });
  EXPECT_EQ(packet.objectName(), QStringLiteral("packet_template_row_t1"));
  EXPECT_EQ(chipsOf(packet, "phase_c_value_chip"), texts({"v: 2", "seq: 9", "record: ?", "padding: ?"}));
  EXPECT_FALSE(packet.findChild<QLabel*>(QStringLiteral("phase_c_row_tags_caption"))) << "no tags, no caption";
  QKeyEvent press(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
  // sendEvent delivers synchronously and needs no focus, so the counter can be checked on the next
  // line.
  QApplication::sendEvent(&packet, &press);
  EXPECT_EQ(taps, 1);

  // The id is left unset, which leaves only the prefix as object name and the placeholder as
  // visible id.
  FlowPersonaRow persona;
  persona.personaKind = "battery_saver";
  persona.appliesToOutboundTags = {"p0", "lane-1"};
  persona.activeSinceUnix = 1000;
  // 1300 - 1000 = 300 seconds, expected below as five minutes.
  FlowPersonaTile flow(persona, 1300, false, [] {});
  EXPECT_EQ(flow.objectName(), QStringLiteral("flow_persona_row_"));
  EXPECT_EQ(textOf(flow, "phase_c_row_id"), QStringLiteral("(no id)"));
  EXPECT_EQ(textOf(flow, "phase_c_row_kind"), QStringLiteral("Battery saver"));
  EXPECT_EQ(textOf(flow, "phase_c_row_active"), QStringLiteral("Active for 5m"));
  EXPECT_EQ(textOf(flow, "phase_c_row_tags_caption"), QStringLiteral("Bound to outbounds:"));
  EXPECT_EQ(chipsOf(flow, "phase_c_tag_chip"), texts({"p0", "lane-1"}));
  EXPECT_TRUE(flow.findChild<QLabel*>(QStringLiteral("phase_c_row_icon")));

  ScenarioPolicyRow policy;
  policy.policyId = "s1";
  policy.schedulerKind = "kelvora_bandit";
  policy.candidateCount = 3;
  ScenarioPolicyTile scenario(policy, 0, true, [] {});
  // Version and sequence were not set and must read 0. The numbers and the "v" and "seq" labels
  // stay the same in Chinese; only the card's own labels change.
  EXPECT_EQ(chipsOf(scenario, "phase_c_value_chip"), texts({"v: 0", "seq: 0", "调度: Kelvora 多臂赌博机", "候选: 3"}));

  ProtocolTemplateRow protocol;
  protocol.templateId = "pt";
  protocol.requiredCapabilities = {"tls13"};
  // Covers the Chinese caption, and that a tag itself is shown untranslated.
  ProtocolTemplateTile proto(protocol, 0, true, [] {});
  EXPECT_EQ(textOf(proto, "phase_c_row_tags_caption"), QStringLiteral("所需能力:"));
  EXPECT_EQ(chipsOf(proto, "phase_c_tag_chip"), texts({"tls13"}));
}

}  // namespace
}  // namespace kq
