// A client killed between filing an effect-class mutation and posting it: at the durable write
// that files the record, and once the reservation has returned. The same installation, started
// again over its preferences file, sends the request with the operation id the killed one filed,
// the panel runs it once, and the journal ends empty.
#include <gtest/gtest.h>

#include "client/core/testing/core_variant.h"
#include "client/foundation/text/byte_text.h"
#include "client/panel/client_mutation_service.h"
#include "client/panel/secure_client_mutation_journal.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"
#include "client/secure_storage/identity_storage.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

const char* const kDevice = "device-journal-crash-01";

TEST(SecureClientMutationJournalCrashTest, AKillBetweenPersistAndPostResendsTheSameOperation) {
  test::TestPanel panel;
  test::CoreVariant standIn{""};
  for (const std::string point : {"write", "reserved"}) {
    SCOPED_TRACE(point);
    panel.control("/reset");
    test::TempDir dir;
    test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    const json params{{"plan_id", 3}, {"cycle", "month"}};
    std::string owner, token, keyId, key;
    {
      test::PanelClient signingIn{panel, dir, clock, standIn.core(), kDevice};
      signingIn.signIn("ada@example.test", "secret-1");
      owner = signingIn.session.owner;
      token = *signingIn.session.token;
      key = base64Encode(test::waitFor(signingIn.keys.currentKey()));
      keyId = signingIn.keys.currentKeyRecord()->keyId;
    }
    const auto output = dir.file("child.out");
    const test::ChildRun killed = test::runChild({KQ_JOURNAL_CRASH_CHILD, dir.file("shared_preferences.json").string(),
                                                  point, panel.airportId(), kDevice, owner, token, keyId, key,
                                                  params.dump()},
                                                 output);
    ASSERT_TRUE(killed.killed()) << killed.out;

    // The restart: the same preferences file, session and device.
    test::PanelClient client{panel, dir, clock, standIn.core(), kDevice};
    client.session.owner = owner;
    client.session.token = token;
    ASSERT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    SecureClientMutationJournal journal{*client.store.store, client.store.status};
    const PendingClientMutations filed = test::waitFor(journal.load(panel.airportId(), kDevice));
    ASSERT_EQ(filed.size(), 1u);
    const ClientMutationRecord record = filed.begin()->second;
    if (point == "reserved") {
      EXPECT_EQ(killed.out, record.operationId + "\n");
    }
    EXPECT_TRUE(test::entriesOfAction(panel, "plan.order").empty()) << "nothing was posted before the kill";

    GeoCapability geo{{&standIn.core(), [](const std::string&) { return std::optional<std::string>(); },
                       [](std::string_view) {}}};
    ClientMutationService service{{client.encrypted, client.airport, standIn.core(), geo, client.session, journal,
                                   clock}};
    panel.control("/fixtures", {{"action", "plan.order"}, {"data", json::object()}});  // any durable mutation
    (void)test::waitFor(service.sendAction("plan.order", json{{"cycle", "month"}, {"plan_id", 3}},
                                           client.session.generation, client.airport.config()->providerApiSelection));

    const auto sent = test::entriesOfAction(panel, "plan.order");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(test::headerOf(sent[0], "idempotency-key"), record.operationId);
    EXPECT_EQ(test::headerOf(sent[0], "x-client-operation-created-at"), std::to_string(record.operationCreatedAt));
    EXPECT_EQ(sent[0]["answer"]["c"], 0) << sent[0].dump();
    EXPECT_TRUE(test::waitFor(journal.load(panel.airportId(), kDevice)).empty());
    EXPECT_EQ(test::waitFor(readIdentitySlotDocument(*client.store.store, kClientMutationSlot)), std::nullopt);
  }
}

}  // namespace
}  // namespace kq
