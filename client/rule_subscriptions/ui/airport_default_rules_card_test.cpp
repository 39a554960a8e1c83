// The airport default rules card: its summary, a row's texts and controls, the narrow and wide
// layouts either side of 500 px, and its screenshots.
#include "client/rule_subscriptions/ui/airport_default_rules_card.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtGui/QAccessible>
#include <QtGui/QMouseEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QToolButton>

#include <nlohmann/json.hpp>

#include "client/rule_subscriptions/default_rule_group.h"
#include "client/rule_subscriptions/ui/rule_summary_formats.h"
#include "client/ui_kit/testing/screen_shots.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// Goes through the real parser, so fields a test leaves out get the parser's defaults.
RuleSubscription group(const char* json) { return DefaultRuleGroup::fromJson(Json::parse(json)); }

// The flags switch the groups on in list order. The counts add up to 1200 + 3 + 1000000 =
// 1,001,203, the total the summary test expects. The third group is there for the fallbacks: an
// empty name, a category without a label of its own and a description with outer spaces.
std::vector<RuleSubscription> threeGroups(bool a, bool b, bool c) {
  return {group(R"({"group_id": "airport_direct", "name": "直连组", "category": "direct", "entry_count": 1200,
                    "size_bytes": 1536})")
              .copyWith({.enabled = a}),
          group(R"({"group_id": "airport_block", "name": "拦截组", "category": "block", "entry_count": 3})")
              .copyWith({.enabled = b}),
          group(R"({"group_id": "streaming", "name": "", "category": "media", "entry_count": 1000000,
                    "description": "  Curated  "})")
              .copyWith({.enabled = c})};
}

// The values sit at the edges: 999 and 1000 either side of the first separator, 1023 just under a
// kilobyte, 1536 / 1024 = 1.5, and 1048576 = 1024 * 1024.
TEST(RuleSummaryFormatTest, ThousandsAndGroupSizes) {
  EXPECT_EQ(formatThousands(1234567), "1,234,567");
  EXPECT_EQ(formatThousands(999), "999");
  EXPECT_EQ(formatThousands(1000), "1,000");
  EXPECT_EQ(formatGroupSize(1023), "1023 B");
  EXPECT_EQ(formatGroupSize(1536), "1.5 KB");
  EXPECT_EQ(formatGroupSize(1048576), "1.0 MB");
}

TEST(AirportDefaultRulesCardTest, TheSummaryNamesTheGroupsTheirRulesAndTheirState) {
  struct Row {
    bool a, b, c, chinese;
    std::string text;
  };
  // One row for each state: none on, all on, two of three on. The last one also takes the English
  // texts.
  const Row rows[] = {
      {false, false, false, true, "3 类 · 1,001,203 条 · 全部停用"},
      {true, true, true, true, "3 类 · 1,001,203 条 · 全部启用"},
      {true, false, true, false, "3 groups · 1,001,203 rules · Partially enabled"},
  };
  for (const Row& row : rows) EXPECT_EQ(airportDefaultRulesSummary(threeGroups(row.a, row.b, row.c), row.chinese), row.text);
}

// Holds one card and a record of what its callbacks reported. The records are not cleared by
// make(), so a test that builds several cards would see the calls of them all.
class CardFixture : public testing::Test {
 protected:
  // Replaces the card, so pointers found in an earlier one are dead afterwards. A test that wants
  // a busy row must fill copying first, as it is copied into the parts here.
  AirportDefaultRulesCard& make(std::vector<RuleSubscription> groups, int width, bool chinese = true) {
    AirportDefaultRulesCardParts parts;
    parts.groups = std::move(groups);
    parts.chinese = chinese;
    parts.open = [this](const RuleSubscription& g) { opened.push_back(defaultGroupIdOf(g)); };
    parts.toggle = [this](const RuleSubscription& g, bool on) { toggled.emplace_back(defaultGroupIdOf(g), on); };
    parts.copy = [this](const RuleSubscription& g) { copied.push_back(defaultGroupIdOf(g)); };
    parts.copying = copying;
    card = std::make_unique<AirportDefaultRulesCard>(std::move(parts));
    // The height of 600 is provisional: the card is laid out at the wanted width first, and only
    // then resized to the height its size hint gives.
    card->resize(width, 600);
    card->show();
    test::drainEvents();
    card->resize(width, card->sizeHint().height());
    test::drainEvents();
    return *card;
  }
  // The default type serves the details and rows, whose classes are local to the card's source and
  // cannot be named here. A name that no child has gives null.
  template <typename W = QWidget>
  W* find(const QString& key) const {
    return card->findChild<W*>(key);
  }

  std::set<std::string> copying;
  std::vector<std::string> opened, copied;
  std::vector<std::pair<std::string, bool>> toggled;
  std::unique_ptr<AirportDefaultRulesCard> card;
};

TEST_F(CardFixture, RowsShowTheirGroupAndCallBack) {
  // Only the block group is being copied, so its button is the busy one and the direct group's can
  // still be clicked.
  copying = {"airport_block"};
  make(threeGroups(true, false, true), 700);
  EXPECT_EQ(find<QLabel>(QStringLiteral("airport_default_group_airport_direct_count"))->text(),
            QStringLiteral("1,200 条 · 1.5 KB"));
  EXPECT_EQ(find<QLabel>(QStringLiteral("airport_default_group_airport_direct_category"))->text(), QStringLiteral("直连"));
  // An unknown category is labelled by the default action; a blank name has the stand-in.
  EXPECT_EQ(find<QLabel>(QStringLiteral("airport_default_group_streaming_category"))->text(), QStringLiteral("直连"));
  EXPECT_EQ(find(QStringLiteral("airport_default_group_streaming_details"))->accessibleName(), QStringLiteral("查看未命名规则组"));
  auto* busy = find<QPushButton>(QStringLiteral("airport_default_group_airport_block_copy"));
  EXPECT_EQ(busy->text(), QStringLiteral("复制中..."));
  EXPECT_FALSE(busy->isEnabled());
  find<QPushButton>(QStringLiteral("airport_default_group_airport_direct_copy"))->click();
  // This group starts off, so the click reports true.
  find<QCheckBox>(QStringLiteral("airport_default_group_airport_block_switch"))->click();
  QWidget* details = find(QStringLiteral("airport_default_group_airport_direct_details"));
  // A release alone is enough, as the details act on the release; (4, 4) lies inside them.
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(4, 4), details->mapToGlobal(QPointF(4, 4)), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(details, &release);
  EXPECT_EQ(opened, std::vector<std::string>{"airport_direct"});
  EXPECT_EQ(copied, std::vector<std::string>{"airport_direct"});
  // A single entry also shows that building the card with two groups already on reported no
  // switch.
  EXPECT_EQ(toggled, (std::vector<std::pair<std::string, bool>>{{"airport_block", true}}));
  // The header folds the rows away.
  find<QToolButton>(QStringLiteral("airport_default_rules_expansion"))->click();
  EXPECT_FALSE(card->expanded());
  // isVisibleTo leaves out whether the card itself is on screen, so the answer depends on the
  // folded body alone.
  EXPECT_FALSE(find(QStringLiteral("airport_default_group_airport_direct"))->isVisibleTo(card.get()));
}

// Assistive tools switch a box by its toggle action, which clicks nothing.
TEST_F(CardFixture, AnAssistiveToolsToggleSwitchesTheGroup) {
  make(threeGroups(true, false, true), 700);
  QAccessibleInterface* box =
      QAccessible::queryAccessibleInterface(find<QCheckBox>(QStringLiteral("airport_default_group_airport_direct_switch")));
  // Either pointer may be null, and the next line dereferences both, so the test has to stop here.
  ASSERT_TRUE(box && box->actionInterface());
  box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
  // The group starts on, so the toggle action reports false.
  EXPECT_EQ(toggled, (std::vector<std::pair<std::string, bool>>{{"airport_direct", false}}));
}

TEST_F(CardFixture, AnUnknownSourceOrAnUntoggleableGroupCannotBeSwitched) {
  std::vector<RuleSubscription> groups = threeGroups(true, true, true);
  // Each of the first two groups is locked by one cause: this one by its source, the next by
  // toggleable being false. The third is left as parsed and stays switchable.
  groups[0] = groups[0].copyWith({.source = RuleSubscriptionSource::unknown});
  groups[1] = group(R"({"group_id": "airport_block", "source": "airport_default", "toggleable": false})");
  make(groups, 700);
  EXPECT_FALSE(find<QCheckBox>(QStringLiteral("airport_default_group_airport_direct_switch"))->isEnabled());
  EXPECT_FALSE(find<QCheckBox>(QStringLiteral("airport_default_group_airport_block_switch"))->isEnabled());
  EXPECT_TRUE(find<QCheckBox>(QStringLiteral("airport_default_group_streaming_switch"))->isEnabled());
}

TEST_F(CardFixture, ActionsMoveBelowTheDetailsUnder500Pixels) {
  struct Row {
    int rowWidth;
    bool oneLine;
  };
  // The last width that stacks and the first that does not, as the row compares with >= 500.
  for (const Row row : {Row{499, false}, Row{500, true}}) {
    // Starting wide makes the 499 case cross the limit while shown, so the change of direction is
    // tested and not just the first layout.
    make(threeGroups(true, true, true), 900);
    QWidget* groupRow = find(QStringLiteral("airport_default_group_airport_direct"));
    // The card's margins: widen the card until the row itself has the width wanted.
    card->resize(card->width() + row.rowWidth - groupRow->width(), card->height());
    test::drainEvents();
    // Stacked actions need more height, so the height is fitted again once the width is settled.
    card->resize(card->width(), card->sizeHint().height());
    test::drainEvents();
    // Fatal, because the positions compared below say nothing about the limit at another width.
    ASSERT_EQ(groupRow->width(), row.rowWidth);
    QWidget* details = find(QStringLiteral("airport_default_group_airport_direct_details"));
    QWidget* toggle = find(QStringLiteral("airport_default_group_airport_direct_switch"));
    const int toggleTop = toggle->mapTo(groupRow, QPoint(0, 0)).y();
    const int detailsBottom = details->mapTo(groupRow, QPoint(0, details->height())).y();
    // Both positions are in the row's coordinates. On one line the switch starts above the bottom
    // of the details; stacked, it starts at or below it.
    EXPECT_EQ(toggleTop < detailsBottom, row.oneLine) << row.rowWidth;
    const QString name = QStringLiteral("airport_default_rules_card_%1").arg(row.rowWidth);
    test::saveScreenshot(card.get(), name);
  }
}

TEST_F(CardFixture, Screenshots) {
  struct Look {
    bool light;
    const char* locale;
    const char* name;
  };
  for (const Look look : {Look{true, "zh_CN", "light"}, Look{false, "zh_CN", "dark"}, Look{true, "ar_EG", "arabic"}}) {
    test::applyBuiltInTheme(look.light);
    // Only zh_CN takes the Chinese texts, so the Arabic look has the English ones. The std::string
    // makes this compare characters; two char pointers would compare addresses.
    make(threeGroups(true, false, true), 640, std::string(look.locale) == "zh_CN");
    test::setLanguage(card.get(), look.locale);
    test::drainEvents();
    test::saveScreenshot(card.get(), QStringLiteral("airport_default_rules_card_") + QString::fromLatin1(look.name));
  }
  // The theme is not part of the card and stays after it, so the light one is left on for later
  // tests whichever look comes last.
  test::applyBuiltInTheme(true);
}

}  // namespace
}  // namespace kq
