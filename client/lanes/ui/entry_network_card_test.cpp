/*
 * Drives the card over a fixture pool whose panel answers are scripted and whose time is advanced
 * by hand. The tests set the pool's observables directly or click the card's own buttons, then
 * drain the events and look at the widgets. Widgets are found by object name each time, because
 * every pool change replaces the panel and a kept pointer would go stale. The last test saves
 * pictures rather than checking values.
 */
#include "client/lanes/ui/entry_network_card.h"

#include <gtest/gtest.h>

#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>

#include "client/lanes/testing/entry_pool_fixture.h"
#include "client/ui_kit/testing/screen_shots.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

struct EntryNetworkCardTest : ::testing::Test, test::EntryPoolFixture {
  AppLocalizationsEn en;
  // Null when the current panel has no such button, which the tests use to check for absence.
  QPushButton* button(QWidget& card, const char* name) { return card.findChild<QPushButton*>(QString::fromLatin1(name)); }
  QString resultLine(QWidget& card) {
    auto* label = card.findChild<QLabel*>(QStringLiteral("entry_network_result"));
    // A card without a result line gives a null string, so a comparison with the expected text
    // fails instead of crashing.
    return label ? label->text() : QString();
  }
  // Scripts the panel to answer after the given delay with a one-member pool. The answer echoes
  // the request id of the request it replies to, so each check gets an answer carrying its own id.
  // The request must hold network_context.request_id, since reading a missing key of a const Json
  // is undefined.
  void answerAfter(std::chrono::milliseconds delay) {
    panel.delay = delay;
    panel.answer = [](const std::string&, const Json& params) {
      Json a = poolAnswer("v1", {member("e1", 10)});
      a["ext"] = {{"network", {{"protocol", "entry-network@1"}, {"request_id", params["network_context"]["request_id"]},
                               {"policy_enabled", false}, {"source_region", "mainland_cn"}, {"observation", "fresh"}}}};
      return a;
    };
  }
};

TEST_F(EntryNetworkCardTest, CompactCardWaitsForAHintOrAResult) {
  EntryNetworkCard card(true, en, pool);
  // With neither hint nor result rebuild() returns before it makes a panel. The full card below
  // builds one from the same pool state, but without a hint it has no dismiss button.
  EXPECT_FALSE(card.findChild<QWidget*>(QStringLiteral("entry_network_panel")));
  EntryNetworkCard full(false, en, pool);
  ASSERT_TRUE(full.findChild<QWidget*>(QStringLiteral("entry_network_panel")));
  EXPECT_FALSE(button(full, "entry_network_dismiss"));
}

TEST_F(EntryNetworkCardTest, RecheckDisablesBothButtonsThenShowsItsResult) {
  // The delay keeps the check in flight, so the disabled buttons can be observed before the answer
  // comes.
  answerAfter(1s);
  pool.syncScope();
  pool.setTunnelActive(false);
  EntryNetworkCard card(true, en, pool);
  // Without a hint the compact card would have no panel and so no button to click.
  pool.hint().set(EntryNetworkHint{"hk"});
  test::drainEvents();
  ASSERT_TRUE(button(card, "entry_network_recheck"));
  button(card, "entry_network_recheck")->click();
  // Draining also runs the deferred deletion of replaced panels; before that, findChild could
  // still return a button of the old one.
  test::drainEvents();
  EXPECT_EQ(button(card, "entry_network_recheck")->text(), QString::fromUtf8("Checking…"));
  EXPECT_FALSE(button(card, "entry_network_recheck")->isEnabled());
  EXPECT_FALSE(button(card, "entry_network_dismiss")->isEnabled());
  // Exactly the scripted delay, so the answer becomes due now.
  clock.advance(1s);
  test::drainEvents();
  // The first check brought a pool where none was held.
  EXPECT_EQ(resultLine(card), QStringLiteral("Entry points updated. They will be used on your next connection."));
  EXPECT_TRUE(button(card, "entry_network_recheck")->isEnabled());
}

TEST_F(EntryNetworkCardTest, ResultTexts) {
  using S = EntryNetworkRecheckStatus;
  // Two failures with the same status: only the reason "own_tunnel" selects its own text, any
  // other one falls to the general message.
  EXPECT_EQ(EntryNetworkCard::resultText(en, {S::failed, "own_tunnel", std::nullopt}),
            "Disconnect before checking your network again. Existing entry points were kept.");
  EXPECT_EQ(EntryNetworkCard::resultText(en, {S::failed, "observation_failed", std::nullopt}),
            "Could not confirm your current network. Existing entry points were kept. Please try again later.");
  EXPECT_EQ(EntryNetworkCard::resultText(en, {S::updated, std::nullopt, std::nullopt}),
            "Entry points updated. They will be used on your next connection.");
}

// The compact card with a hint and a check's result, and the full card without either, in each look.
TEST_F(EntryNetworkCardTest, Screenshots) {
  const AppLocalizationsAr ar;
  const struct {
    const char* name;
    bool light;
    const char* language;
    const AppLocalizations& texts;
  } looks[] = {{"light", true, "en_US", en}, {"dark", false, "en_US", en}, {"arabic", true, "ar_EG", ar}};
  for (const auto& look : looks) {
    test::applyBuiltInTheme(look.light);
    for (const bool compact : {true, false}) {
      // The pool is shared by all the rounds, so both values are set or cleared each time, before
      // the card is made and reads them. Three looks in two forms give six pictures, the first
      // named entry_network_card_compact_light.
      pool.hint().set(compact ? std::optional(EntryNetworkHint{"hk"}) : std::nullopt);
      pool.recheckResult().set(compact ? std::optional(EntryNetworkRecheckResult{EntryNetworkRecheckStatus::stillSuitable,
                                                                                  std::nullopt, std::nullopt})
                                       : std::nullopt);
      EntryNetworkCard card(compact, look.texts, pool);
      test::setLanguage(&card, look.language);
      card.show();
      test::drainEvents();
      // The wrapped texts' height at the shot's width.
      card.resize(420, card.heightForWidth(420));
      test::drainEvents();
      test::saveScreenshot(&card, QStringLiteral("entry_network_card_%1_%2")
                                      .arg(QLatin1String(compact ? "compact" : "full"), QLatin1String(look.name)));
    }
  }
}

}  // namespace
}  // namespace kq
