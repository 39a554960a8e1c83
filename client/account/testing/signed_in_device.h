#pragma once
// One signed-in client installation against the local test panel, as a password change meets it:
// a panel account with this device registered and a session open on it, the action client over
// the real mutation sender, the session data cache the session's login generation follows, and the
// stores that keep the old password (the remembered sign-in and the re-login credentials) over a
// preferences file of their own, which a test may reopen as the next run of the client would.
// Tests that use it define KQ_BUILD_BIN_DIR (the stand-in core of this build).
//
//   test::SignedInDevice device{"device-0001", "ada@example.test", "secret-1"};
//   test::waitFor(AuthApi::changePassword(device.changeParts(), "secret-1", "secret-2"));
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "client/account/change_password.h"
#include "client/account/relogin_credential_store.h"
#include "client/account/session/remembered_credentials_store.h"
#include "client/account/session/session_data_cache.h"
#include "client/core/testing/core_variant.h"
#include "client/panel/testing/panel_actions_client.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct AccountStores {
  AccountStores(const std::filesystem::path& file, FakeClock& clock, const HardwareIdOutcome& machine)
      : process(file, clock, machine), remembered(process.prefs, *process.store), relogin(*process.store, clock) {}
  StoreProcess process;
  RememberedCredentialsStore remembered;
  ReloginCredentialStore relogin;
};

struct SignedInDevice {
  SignedInDevice(std::string device, const std::string& email, const std::string& password)
      : deviceId(std::move(device)) {
    clock.setNow(std::chrono::system_clock::now());  // the panel checks request times against its own
    test::waitFor(standIn.core().initialize());
    owner = std::to_string(client.signIn(email, password)["id"].get<int>());
    if (!test::waitFor(client.airport.initGuarded()).ok) throw std::runtime_error("the panel's bootstrap failed");
    client.session.generation = cache.generation();
  }

  AuthApi::PasswordChangeParts changeParts() { return {client.actions, cache, stores->remembered, stores->relogin}; }
  // The stores as the next run of the client opens them, on the same file.
  void restart(const HardwareIdOutcome& machine) {
    stores.reset();
    stores = std::make_unique<AccountStores>(storesFile, clock, machine);
  }
  std::size_t pendingMutations() const { return client.journal.pending(panel.airportId(), deviceId); }

  const std::string deviceId;
  TestPanel panel;
  FakeClock clock;
  TempDir dir;
  CoreVariant standIn{""};
  PanelActionsClient client{panel, dir, clock, standIn.core(), deviceId};
  SessionDataCache cache{clock};
  std::filesystem::path storesFile = dir.file("account_preferences.json");
  std::unique_ptr<AccountStores> stores = std::make_unique<AccountStores>(storesFile, clock, ScriptedMachine::ok());
  std::string owner;  // the panel account's id
};

}  // namespace kq::test
