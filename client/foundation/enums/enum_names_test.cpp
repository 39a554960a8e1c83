/*
 * Pins the names, wire texts and positions of selected enumeration values, because a changed wire
 * text no longer matches stored data and positions index the name, wire and label arrays. One
 * lambda takes a value to its two texts and its position, then back from both texts. The second
 * test covers the small helpers declared beside the enumerations.
 */
#include "client/foundation/enums/enums.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(EnumNames, PositionsNamesWiresAndTextForms) {
  EXPECT_EQ(enumCount<AppThemeMode>(), 3u);
  EXPECT_EQ(enumValues<AppThemeMode>()[0], AppThemeMode::light);
  EXPECT_EQ(enumText(TunnelMode::systemProxy), "TunnelMode.systemProxy");

  struct Case {
    std::string_view name, wire;
    std::size_t position;
  };
  auto check = [](auto value, Case c) {
    EXPECT_EQ(enumName(value), c.name);
    EXPECT_EQ(enumWire(value), c.wire);
    EXPECT_EQ(enumPosition(value), c.position);
    // The lookups return an optional, and an empty one never equals a value, so a text that is not
    // recognised fails here as well.
    EXPECT_EQ(enumFromWire<decltype(value)>(c.wire), value);
    EXPECT_EQ(enumFromName<decltype(value)>(c.name), value);
  };
  check(TunnelMode::systemProxy, {"systemProxy", "system_proxy", 1});
  check(RouteMode::rule, {"rule", "rule", 1});
  check(AppThemeMode::system, {"system", "system", 2});
  check(PortOwnerClass::self, {"self", "self_current", 0});
  check(RuleSubscriptionAction::direct, {"direct", "DIRECT", 0});
  check(RuleEntryAction::block, {"block", "block", 2});
  check(DeviceIdMigrationAction::commit, {"commit", "committed", 0});
  check(DeviceIdMigrationAction::replayNewTimestamp, {"replayNewTimestamp", "replay_timestamp", 7});
  check(ClientBootstrapTransportMode::v3Required, {"v3Required", "v3-required", 1});
  check(NativeCoreLoadStage::signatureUnverifiable, {"signatureUnverifiable", "core_signature_unverifiable", 1});
  check(ClientIdentityOperationKind::register_, {"register", "register", 0});  // keyword escaped in C++ only
  check(EntryLaneKind::public_, {"public", "public", 1});
  // With a count of 66 these are the last two values, so adding or removing a value before them
  // shifts 64 and 65.
  check(ConnectionFailureKind::activationStopFailed, {"activationStopFailed", "activationStopFailed", 64});
  check(ConnectionFailureKind::linuxSystemProxyRestoreFailed,
        {"linuxSystemProxyRestoreFailed", "linuxSystemProxyRestoreFailed", 65});
  check(DesktopQrLoginStatusKind::notFound, {"notFound", "not_found", 5});

  EXPECT_EQ(enumCount<ConnectionFailureKind>(), 66u);
  // Parsing a wire text does not fall back to the value name: TunnelMode::systemProxy is found
  // only by "system_proxy".
  EXPECT_EQ(enumFromWire<TunnelMode>("systemProxy"), std::nullopt);
  EXPECT_EQ(enumFromWire<PortOwnerClass>("self"), std::nullopt);
}

TEST(EnumNames, ExtraFields) {
  EXPECT_TRUE(isTerminal(ClientBootstrapFailure::timeout));
  EXPECT_FALSE(isTerminal(ClientBootstrapFailure::unavailable));
  EXPECT_FALSE(isTerminal(ClientBootstrapFailure::transport));
  EXPECT_FALSE(carriesGenerationId(TransactionalEgressHostPhase::pending));
  EXPECT_TRUE(carriesGenerationId(TransactionalEgressHostPhase::applied));
  // Labels are picked by position, 7 for domainList and 8 for unknown; a label dropped earlier in
  // the list would shift both and leave the last one empty.
  EXPECT_EQ(ruleSubscriptionFormatLabel(RuleSubscriptionFormat::domainList), "纯域名列表");
  EXPECT_EQ(ruleSubscriptionFormatLabel(RuleSubscriptionFormat::unknown), "未识别格式");
  EXPECT_EQ(entryDownloadMatchPrefix(EntryDownloadMatchKind::suffix), "domain:");
}

}  // namespace
}  // namespace kq
