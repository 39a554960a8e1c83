// The mutation sender over the real request path: the test panel (its keys and sessions from the
// control shortcuts, its idempotency store and receipts), the encrypted HTTP client, the airport
// service after a real bootstrap, the stand-in core of this build and an in-memory journal.
#include "client/panel/client_mutation_service.h"

#include <gtest/gtest.h>

#include "client/foundation/async/shared_task.h"
#include "client/foundation/errors/account_exceptions.h"
#include "client/foundation/errors/panel_exceptions.h"
#include "client/foundation/errors/platform_exceptions.h"
#include "client/core/testing/core_variant.h"
#include "client/panel/testing/in_memory_client_mutation_journal.h"
#include "client/panel/testing/panel_client.h"
#include "client/routing/geo/geo_capability.h"
#include "tools/test_support/test_panel.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;

// The journal files records by airport and device, so pending() and the hand-made record below
// have to use the id the panel client was built with.
const char* const kDevice = "device-mutations-01";

// An empty result means the task succeeded. Exceptions outside AppException pass through and fail
// the calling test.
std::string failureText(QCoro::Task<json> task) {
  try {
    (void)test::waitFor(std::move(task));
  } catch (const AppException& e) {
    return e.toString();
  }
  return "";
}

// ordered_json iterates in insertion order, so comparing the result checks the order of the keys
// as well as their presence.
std::vector<std::string> keysOf(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

struct ClientMutationServiceTest : testing::Test {
  // Signs in and bootstraps against the test panel before each test body, since send() needs a
  // session token and selection() a loaded configuration. EXPECT is used because the ASSERT macros
  // cannot be used in a constructor.
  ClientMutationServiceTest() {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    client.signIn("ada@example.test", "secret-1");
    EXPECT_TRUE(test::waitFor(client.airport.initGuarded()).ok);
    // "plan.order" stands for any durable mutation here: a fixture answers it, not the panel's shop.
    panel.control("/fixtures", {{"action", "plan.order"}, {"data", json::object()}});
  }

  std::optional<json> selection() const { return client.airport.config()->providerApiSelection; }
  // The generation is read when send is called and passed by value, so raising it later makes the
  // running send outdated.
  QCoro::Task<json> send(std::string action, json params, ClientMutationService::ResultCallback callback = {}) {
    return service.sendAction(std::move(action), std::move(params), client.session.generation, selection(),
                              std::move(callback));
  }
  std::size_t pending() const { return journal.pending(panel.airportId(), kDevice); }
  std::vector<json> logged(const std::string& action) const { return test::entriesOfAction(panel, action); }
  // A fault answers a single request: the next send of the same action gets the normal answer, as
  // the first test relies on.
  void innerFault(const std::string& action, int code) const {
    panel.control("/faults", {{"kind", "inner"}, {"action", action}, {"code", code}, {"message", "fault"}});
  }

  // Members are built in this order and destroyed in reverse. The service comes last because it
  // holds references to members above it.
  test::TestPanel panel;
  test::FakeClock clock;
  test::TempDir dir;
  test::CoreVariant standIn{""};
  test::PanelClient client{panel, dir, clock, standIn.core(), kDevice};
  GeoCapability geo{{&standIn.core(), [](const std::string&) { return std::optional<std::string>(); },
                     [](std::string_view) {}}};
  test::InMemoryClientMutationJournal journal;
  ClientMutationService service{
      {client.encrypted, client.airport, standIn.core(), geo, client.session, journal, clock}};
};

// Three sends give two operations. The first fails with 5000 and keeps its record, the second
// finds that record and settles it, and the third has another plan_id and so gets a new id.
TEST_F(ClientMutationServiceTest, ARepeatedRequestCarriesTheSameOperationUntilAReceiptSettlesIt) {
  innerFault("plan.order", 5000);  // transient: the panel keeps no result and sends no receipt
  EXPECT_EQ(failureText(send("plan.order", {{"plan_id", 3}, {"cycle", "month"}})),
            "EncryptedHttpException(5000): fault");
  EXPECT_EQ(pending(), 1u);
  // The keys are in another order than in the first send, yet the same record is found, so key
  // order does not make a new operation.
  EXPECT_EQ(test::waitFor(send("plan.order", {{"cycle", "month"}, {"plan_id", 3}})), json::object());
  EXPECT_EQ(pending(), 0u);
  (void)test::waitFor(send("plan.order", {{"cycle", "month"}, {"plan_id", 4}}));

  const auto sent = logged("plan.order");
  ASSERT_EQ(sent.size(), 3u);
  const json& first = sent[0]["request"];
  // buildQuery writes the keys up to o; trace_id is added after it, on the way out.
  EXPECT_EQ(keysOf(first), (std::vector<std::string>{"v", "a", "p", "s", "t", "o", "trace_id"}));
  EXPECT_EQ(first["p"].dump(), R"({"cycle":"month","plan_id":3})");
  EXPECT_EQ(first["s"], *client.session.token);
  EXPECT_EQ(sent[1]["request"]["o"], first["o"]);
  for (const json& entry : sent) {
    EXPECT_EQ(test::headerOf(entry, "idempotency-key"), entry["request"]["o"]["id"].get<std::string>());
    EXPECT_EQ(test::headerOf(entry, "x-client-operation-created-at"),
              std::to_string(entry["request"]["o"]["created_at"].get<std::int64_t>()));
  }
  EXPECT_EQ(sent[1]["answer"].value("operation_receipt", json::object()).value("id", ""), first["o"]["id"]) << sent[1].dump();
  EXPECT_NE(sent[2]["request"]["o"]["id"], first["o"]["id"]);
}

TEST_F(ClientMutationServiceTest, AFinalPanelErrorWithItsReceiptSettlesTheRecord) {
  struct Case {
    int code;
    std::size_t pendingAfter;
  };
  // 4001 and 4090 are final, so the panel names the operation; 5000 is kept for a resend.
  const Case cases[] = {{4001, 0}, {4090, 0}, {5000, 1}};
  for (const Case& c : cases) {
    // Starts each code with an empty journal, so the count after it comes from that one send.
    journal.scopes.clear();
    innerFault("order.cancel", c.code);
    EXPECT_EQ(failureText(send("order.cancel", {{"order", c.code}})),
              "EncryptedHttpException(" + std::to_string(c.code) + "): fault");
    EXPECT_EQ(pending(), c.pendingAfter) << c.code;
  }
}

TEST_F(ClientMutationServiceTest, ReceiptRulesOfAFailedAnswer) {
  struct Case {
    const char* name;
    int code;
    bool business;
    bool integrity;
    std::optional<std::int64_t> receiptOffset;  // seconds from the record's creation time; none: no receipt
    std::size_t pendingAfter;
  };
  // The first row settles; each later row changes one condition of settlesOnError and keeps the
  // record.
  const Case cases[] = {
      {"4090 with its receipt", 4090, true, false, 0, 0},
      {"4091 with its receipt", 4091, true, false, 0, 1},
      {"receipt one second off", 4090, true, false, 1, 1},
      {"integrity failure", 4090, true, true, 0, 1},
      {"not a business error", 4090, false, false, 0, 1},
      {"no receipt", 4090, true, false, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    journal.scopes.clear();
    // Replaces the posting step, so no request reaches the panel. request.record can be
    // dereferenced because plan.order is an effect action, for which sendEntry fills it before
    // posting.
    service.collaborators().postRequest = [&c](ClientMutationRequest request) -> QCoro::Task<json> {
      EncryptedHttpException::Fields fields;
      fields.message = "fault";
      fields.code = c.code;
      fields.isBusinessError = c.business;
      fields.integrityFailure = c.integrity;
      // With an offset of 1, a record created at 1700 gets a receipt for 1701: the id is right but
      // the time is not.
      if (c.receiptOffset)
        fields.operationReceipt = OperationReceipt{request.record->operationId,
                                                   request.record->operationCreatedAt + *c.receiptOffset};
      throw EncryptedHttpException(std::move(fields));
      // Not reached, but a co_return makes the lambda a coroutine, so the exception arrives
      // through the awaited task.
      co_return json();
    };
    EXPECT_EQ(failureText(send("plan.order", {{"plan_id", 1}})),
              "EncryptedHttpException(" + std::to_string(c.code) + "): fault")
        << c.name;
    EXPECT_EQ(pending(), c.pendingAfter) << c.name;
  }
}

TEST_F(ClientMutationServiceTest, CheckClassActionsRunWithoutAJournalAndCarryTheCapabilityHeaders) {
  // With this journal the check actions still pass, because sendEntry returns before opening a
  // store, while plan.order fails at its reservation and is not posted.
  UnavailableClientMutationJournal unavailable;
  ClientMutationService production{
      {client.encrypted, client.airport, standIn.core(), geo, client.session, unavailable, clock}};
  const auto sendWith = [&](const std::string& action, json params) {
    return production.sendAction(action, std::move(params), client.session.generation, selection());
  };
  EXPECT_EQ(test::waitFor(sendWith("session.refresh", json::object()))["refreshed"], true);
  (void)test::waitFor(sendWith("device.heartbeat", json::object()));
  EXPECT_EQ(test::waitFor(sendWith("client.telemetry.ingest", {{"payload_id", "p-1"}, {"kind", "events"}, {"events", {1, 2}}}))["accepted"], 2);
  EXPECT_EQ(failureText(sendWith("plan.order", json::object())), "StateError: client mutation journal not available");
  EXPECT_TRUE(logged("plan.order").empty());

  struct Case {
    const char* action;
    bool capabilityHeaders;  // only on the query paths, not on the telemetry path
  };
  for (const Case c : {Case{"session.refresh", true}, Case{"device.heartbeat", true},
                       Case{"client.telemetry.ingest", false}}) {
    const auto sent = logged(c.action);
    ASSERT_EQ(sent.size(), 1u) << c.action;
    EXPECT_FALSE(sent[0]["request"].contains("o")) << c.action;
    EXPECT_FALSE(test::headerOf(sent[0], "idempotency-key")) << c.action;
    EXPECT_EQ(test::headerOf(sent[0], "X-Client-Operation-Receipt"),
              c.capabilityHeaders ? std::optional<std::string>("completed-v1") : std::nullopt)
        << c.action;
    EXPECT_EQ(test::headerOf(sent[0], "X-Client-Entitlement-Generation"),
              c.capabilityHeaders ? std::optional<std::string>("1") : std::nullopt)
        << c.action;
  }
  EXPECT_EQ(logged("client.telemetry.ingest")[0]["path"], "/api/v3/client/telemetry");
}

TEST_F(ClientMutationServiceTest, QueryRulesOfTheSender) {
  // The current authority and the record below differ in token, key id and key bytes, so each
  // expectation shows which of the two was used.
  const ClientAuthority current{"current-token", "7", "kid_current", Bytes(32, 2)};
  const auto recordOf = [](const std::string& action, const std::string& token) {
    ClientMutationRecord record;
    record.action = action;
    record.deviceId = "device-of-record";
    record.operationId = "0f8e2a4c-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
    record.operationCreatedAt = 1700;
    record.authorityKeyId = "kid_stored";
    record.authorityKey = Bytes(32, 1);
    record.authoritySessionToken = token;
    return record;
  };
  struct Case {
    const char* name;
    const char* action;
    std::optional<std::string> storedToken;  // none: no record
    bool retry;
    std::string token;
    std::string keyId;
    std::string path;
  };
  // Rows without a stored token are check actions and may retry, apart from session.refresh; rows
  // with one are effect actions and may not.
  const Case cases[] = {
      {"heartbeat", "device.heartbeat", std::nullopt, true, "current-token", "kid_current", "/api/v3/client/query"},
      {"session refresh", "session.refresh", std::nullopt, false, "current-token", "kid_current",
       "/api/v3/client/query"},
      {"diag upload", "client.diag.upload", std::nullopt, true, "current-token", "kid_current",
       "/api/v3/client/diag/upload"},
      // Not identity-bound: the current authority, whatever the record holds.
      {"plan order", "plan.order", "stored-token", false, "current-token", "kid_current", "/api/v3/client/query"},
      // Identity-bound: the stored key always; the stored token unless it is the legacy marker.
      {"cs.send stored token", "cs.send", "stored-token", false, "stored-token", "kid_stored", "/api/v3/client/query"},
      {"cs.send legacy token", "cs.send", "legacy-unknown", false, "current-token", "kid_stored",
       "/api/v3/client/query"},
      {"chat image", "cs.send_image", "", false, "current-token", "kid_stored", "/api/v3/client/cs/image"},
  };
  for (const Case& c : cases) {
    ClientMutationRequest request;
    request.entry = *ClientMutationCatalogue::lookup(c.action);
    request.sessionToken = current.sessionToken;
    request.deviceId = kDevice;
    request.authority = current;
    if (c.storedToken) request.record = recordOf(c.action, *c.storedToken);
    const ClientMutationQuery query = service.buildQuery(request);
    EXPECT_EQ(query.retryAllowed, c.retry) << c.name;
    EXPECT_EQ(query.options.allowKeyRefresh, c.retry) << c.name;
    EXPECT_EQ(query.body["s"], c.token) << c.name;
    EXPECT_EQ(query.options.expectedKeyId, c.keyId) << c.name;
    // The key bytes follow the key id: kid_stored goes with the record's bytes of 1, kid_current
    // with the current bytes of 2.
    EXPECT_EQ(query.options.authorityKey, c.keyId == "kid_stored" ? Bytes(32, 1) : Bytes(32, 2)) << c.name;
    // The device comes from the record whenever there is one, even for plan.order, which otherwise
    // uses the current authority.
    EXPECT_EQ(query.options.expectedDeviceId, c.storedToken ? "device-of-record" : kDevice) << c.name;
    EXPECT_EQ(query.options.extraHeaders.size(), c.storedToken ? 2u : 0u) << c.name;
    EXPECT_EQ(query.path, c.path) << c.name;
  }

  // No session token is set and this action is not identity-bound, so the record's "t" is not used
  // and s is null. Its key is still written, and geo_caps lands between p and s.
  ClientMutationRequest rules;
  rules.entry = *ClientMutationCatalogue::lookup("user.update_rule_entries");
  rules.record = recordOf("user.update_rule_entries", "t");
  EXPECT_EQ(keysOf(service.buildQuery(rules).body), (std::vector<std::string>{"v", "a", "p", "geo_caps", "s", "t", "o"}));
}

TEST_F(ClientMutationServiceTest, CsSendWithTheLegacyTokenMarkerUsesTheCurrentTokenAndTheStoredKey) {
  // The panel takes messages for a chat session the caller opened.
  const json opened = test::waitFor(send("cs.open", {{"app_version", "1.0.0"}}));
  // A second key, filed in the record below. The comparison with the current key further down
  // depends on the two being different, or the header would not show which one was used.
  const IssuedClientKey stored = test::waitFor(client.issuer.issue(false));
  const json params{{"session_uuid", opened.at("session_uuid")}, {"text", "hello"}};
  ClientMutationRecord record;
  record.airportId = panel.airportId();
  record.deviceId = kDevice;
  record.accountOwner = client.session.owner;
  record.action = "cs.send";
  record.operationId = ClientMutationStore::newOperationId();
  record.operationCreatedAt =
      std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count() - 60;
  record.params = params;
  record.sessionBound = true;
  record.authorityKeyId = stored.record.keyId;
  record.authorityKey = stored.key;
  record.authoritySessionToken = "legacy-unknown";
  // The service finds a record by this fingerprint. If the owner, device, params or session flag
  // differed from those of the send below, a new operation would be reserved and the id check
  // would fail.
  record.requestFingerprint =
      clientMutationRequestFingerprint(record.accountOwner, "cs.send", record.airportId, kDevice, params, true);
  journal.scopes[{panel.airportId(), kDevice}][record.requestFingerprint] = record.toJson();

  (void)test::waitFor(send("cs.send", params));
  const auto sent = logged("cs.send");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(test::headerOf(sent[0], "X-Key-ID"), stored.record.keyId);
  EXPECT_NE(stored.record.keyId, client.keys.currentKeyRecord()->keyId);
  // The marker keeps the stored token out, so the body has the current token although the key
  // header above names the stored key.
  EXPECT_EQ(sent[0]["request"]["s"], *client.session.token);
  EXPECT_EQ(sent[0]["request"]["o"]["id"], record.operationId);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(ClientMutationServiceTest, SignedOutSessionMutationFailsBeforeAnythingIsWritten) {
  // The bootstrap has already run, so the missing token is met in sendEntry's authority check and
  // not earlier.
  client.session.token.reset();
  try {
    (void)test::waitFor(send("plan.order", {{"plan_id", 3}}));
    ADD_FAILURE() << "sent while signed out";
  } catch (const EncryptedHttpException& e) {
    EXPECT_EQ(e.message(), "无效的会话");
    EXPECT_EQ(e.code(), 2001);
    // The error is made locally from message and code alone, so it has no HTTP status and does not
    // count as a panel business error.
    EXPECT_FALSE(e.isBusinessError());
    EXPECT_FALSE(e.httpStatus());
  }
  // No load means the send stopped before the reservation looked for a record.
  EXPECT_EQ(journal.loads, 0);
  EXPECT_TRUE(logged("plan.order").empty());
}

TEST_F(ClientMutationServiceTest, TheCallbackRunsBeforeSettlingAndAFailureKeepsTheRecord) {
  panel.control("/airports", {{"id", panel.airportId()}, {"panel_type", "v2board"}});  // one that issues invite codes
  ClientMutationService::ResultCallback failing = [](json) -> QCoro::Task<void> {
    throw StateError("callback failed");
    co_return;
  };
  EXPECT_EQ(failureText(send("invite.generate", json::object(), failing)), "StateError: callback failed");
  EXPECT_EQ(pending(), 1u);

  std::optional<json> seen;
  std::size_t pendingDuringCallback = 0;
  ClientMutationService::ResultCallback recording = [&](json data) -> QCoro::Task<void> {
    seen = data;
    pendingDuringCallback = pending();
    co_return;
  };
  // The params equal those of the failed round, so the kept record is found again and this send
  // settles it.
  const json answer = test::waitFor(send("invite.generate", json::object(), recording));
  EXPECT_TRUE(answer.contains("code"));
  EXPECT_EQ(seen, answer);
  EXPECT_EQ(pendingDuringCallback, 1u);
  EXPECT_EQ(pending(), 0u);
  const auto sent = logged("invite.generate");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["request"]["o"], sent[0]["request"]["o"]);  // the panel replays its stored answer
}

TEST_F(ClientMutationServiceTest, ALoginChangeDuringTheCallbackDiscardsTheResult) {
  ClientMutationService::ResultCallback signOut = [this](json) -> QCoro::Task<void> {
    // The send holds the generation from before this step. The guard after the callback sees the
    // difference and throws ahead of settling, which is why the record remains.
    ++client.session.generation;
    co_return;
  };
  try {
    (void)test::waitFor(send("user.redeem", {{"code", "X"}}, signOut));
    ADD_FAILURE() << "result delivered";
  } catch (const UserDataSupersededException&) {
  }
  EXPECT_EQ(pending(), 1u);
}

TEST_F(ClientMutationServiceTest, RefusedBeforeAnyRequest) {
  // An airport service with no transport mode, so sendAction stops at its second check.
  AirportService::Options noMode;
  noMode.transportMode = std::nullopt;
  noMode.defaultAirportId = panel.airportId();
  AirportService modeless{*client.store.store, clock, noMode};
  ClientMutationService withoutMode{{client.encrypted, modeless, standIn.core(), geo, client.session, journal, clock}};

  struct Case {
    const char* name;
    // Held as a function because a QCoro task starts running once created; the sends thus happen
    // in the loop.
    std::function<QCoro::Task<json>()> call;
    std::string error;
  };
  const Case cases[] = {
      {"not in the catalogue", [&] { return send("user.info", json::object()); },
       "ArgumentError: Invalid argument (action): not a client mutation: \"user.info\""},
      {"no transport mode",
       [&] { return withoutMode.sendAction("plan.order", json::object(), client.session.generation, selection()); },
       "ProviderV3ContractIncompatibility(client_transport_mode_invalid)"},
      {"no selection",
       [&] { return service.sendAction("plan.order", json::object(), client.session.generation, std::nullopt); },
       "ProviderV3ContractIncompatibility(client_v3_action_unsupported)"},
      {"effect action as app-owned",
       [&] { return service.sendManifestOwnedAction("plan.order", json::object(), client.session.generation); },
       "ArgumentError: Invalid argument (action): not a Quib-owned action: \"plan.order\""},
      {"check action without a relay contract",
       [&] {
         // This is a check action, so it passes the effect test and is refused for having no relay
         // contract.
         return service.sendManifestOwnedAction("client.telemetry.ingest", json::object(), client.session.generation);
       },
       "ArgumentError: Invalid argument (action): not a Quib-owned action: \"client.telemetry.ingest\""},
      {"over the body budget", [&] { return send("plan.order", {{"x", std::string(32768, 'p')}}); },
       "StateError: client mutation request exceeds its route body budget"},
      {"check class over the body budget", [&] { return send("device.heartbeat", {{"x", std::string(32768, 'p')}}); },
       "StateError: client mutation request exceeds its route body budget"},
  };
  // The rows go through the checks in turn: catalogue, transport mode, selection, effect class,
  // relay contract, body budget. In the last two, 32768 letters plus key and quotes are over the
  // budget of both routes.
  for (const Case& c : cases) EXPECT_EQ(failureText(c.call()), c.error) << c.name;
  EXPECT_EQ(journal.persists, 0);
  EXPECT_TRUE(logged("plan.order").empty());
  EXPECT_TRUE(logged("device.heartbeat").empty());
  // A failed reservation released the chain: the next one goes through.
  EXPECT_EQ(test::waitFor(send("plan.order", {{"plan_id", 1}})), json::object());
}

TEST_F(ClientMutationServiceTest, APreAuthMutationGoesOutWithoutASession) {
  client.session.token.reset();  // signed out: a pre-auth route needs no session
  (void)test::waitFor(send("auth.send_verify", {{"e", "ada@example.test"}}));
  const auto sent = logged("auth.send_verify");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/v3/client/pre-auth/query");
  // auth.send_verify is identity-bound, but the empty token filed for it does not replace the
  // missing one, so s is sent as null.
  EXPECT_TRUE(sent[0]["request"]["s"].is_null());
  EXPECT_EQ(test::headerOf(sent[0], "idempotency-key"), sent[0]["request"]["o"]["id"].get<std::string>());
  EXPECT_EQ(test::headerOf(sent[0], "X-Client-Operation-Receipt"), "completed-v1");
  EXPECT_EQ(pending(), 0u);
}

// Holds the first load of pending records until the test opens the gate.
struct GatedJournal : test::InMemoryClientMutationJournal {
  QCoro::Task<PendingClientMutations> load(std::string airportId, std::string deviceId) override {
    // The number is kept in a local because calls can rise while this load is suspended at the
    // gate.
    const int call = ++calls;
    if (call == 1) {
      const SharedTask<void> opened = gate.future();
      co_await opened;
      // Thrown after the gate opens, so the failure hits a reservation that another one is already
      // waiting behind.
      if (failFirst) throw StateError("journal read failed");
    }
    co_return co_await test::InMemoryClientMutationJournal::load(std::move(airportId), std::move(deviceId));
  }
  Completer<void> gate;
  bool failFirst = false;
  int calls = 0;
};

TEST_F(ClientMutationServiceTest, ReservationsWaitForTheOneBeforeEvenWhenItFails) {
  // Both rounds expect the second send to succeed; what differs is whether the first got as far as
  // posting.
  for (const bool failFirst : {false, true}) {
    GatedJournal gated;
    gated.failFirst = failFirst;
    ClientMutationService chained{
        {client.encrypted, client.airport, standIn.core(), geo, client.session, gated, clock}};
    int posts = 0;
    // The answer needs d as an object, since answerData throws on anything else.
    chained.collaborators().postRequest = [&posts](ClientMutationRequest) -> QCoro::Task<json> {
      ++posts;
      co_return json{{"v", 2}, {"c", 0}, {"d", json::object()}, {"m", ""}};
    };
    // SharedTask lets both sends run before either result is awaited. They use different actions,
    // which shows that reservations queue per service and not per action.
    const SharedTask<json> first{chained.sendAction("plan.order", {{"n", 1}}, client.session.generation, selection())};
    const SharedTask<json> second{chained.sendAction("plan.pay", {{"n", 2}}, client.session.generation, selection())};
    // Gives the second send the chance to overtake; with the lock held by the first, it cannot
    // reach the journal.
    test::drainEvents();
    EXPECT_EQ(gated.calls, 1) << failFirst;  // the second reservation has not started
    gated.gate.complete();
    EXPECT_EQ(failureText(first.get()), failFirst ? "StateError: journal read failed" : "") << failFirst;
    EXPECT_EQ(test::waitFor(second.get()), json::object()) << failFirst;
    // A send whose reservation fails does not reach the posting step, hence one post instead of
    // two.
    EXPECT_EQ(posts, failFirst ? 1 : 2);
  }
}

TEST_F(ClientMutationServiceTest, AppOwnedActionsAreCheckedByTheirRelayContract) {
  const json offer{{"step", "offer"},       {"pack_id", std::string(32, 'a')}, {"pack_bytes", 10},
                   {"pack_sha256", std::string(64, '0')}, {"chunks", 1}, {"meta", json{{"v", 1}}}};
  // No selection is passed, as the service derives it from the airport's configuration. Success
  // also shows that the bootstrap left the airport in v3Required mode, since another mode throws
  // before sending.
  EXPECT_EQ(test::waitFor(service.sendManifestOwnedAction("client.diag.upload", offer, client.session.generation)),
            (json{{"decision", "upload"}, {"next_seq", 0}, {"chunk_bytes", 262144}}));
  const auto sent = logged("client.diag.upload");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["path"], "/api/v3/client/diag/upload");
}

}  // namespace
}  // namespace kq
