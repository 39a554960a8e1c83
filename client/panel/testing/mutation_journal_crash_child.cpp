// The mutation journal crash test's child: one client installation that reserves an effect-class
// mutation in the secure journal over the preferences file it is given and is then killed with
// SIGKILL before posting it: at "write", right after the durable write of the file that files the
// record (its rename into place); at "reserved", once the reservation has returned, after printing
// the record's operation id.
//
//   mutation_journal_crash_child <preferences file> <write|reserved> <airport id> <device id>
//                                <account owner> <session token> <key id> <key, base64> <params JSON>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/errors/error_text.h"
#include "client/foundation/text/byte_text.h"
#include "client/panel/secure_client_mutation_journal.h"
#include "client/secure_storage/secure_storage_test_support.h"
#include "tools/test_support/durable_write_kill.h"
#include "tools/test_support/wait.h"

int main(int argc, char** argv) {
  if (argc != 10) {
    std::cerr << "usage: mutation_journal_crash_child <preferences file> <write|reserved> <airport id> <device id>"
                 " <account owner> <session token> <key id> <key, base64> <params JSON>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  const std::string watchedFile = argv[1];
  const std::string point = argv[2];
  try {
    kq::test::FakeClock clock;
    clock.setNow(std::chrono::system_clock::now());
    kq::test::StoreProcess store(watchedFile, clock, kq::test::ScriptedMachine::absent());
    kq::test::waitFor(store.store->ensureInitialized());
    kq::SecureClientMutationJournal journal(*store.store, store.status);
    kq::ClientMutationStore mutations(journal, argv[3], argv[4], clock);
    if (point == "write") kq::test::watchDurableWrites(watchedFile, 1);
    const kq::ClientMutationRecord record = kq::test::waitFor(mutations.reserveOperation(
        argv[5], argv[3], kq::base64Decode(argv[8]).value(), argv[7], argv[6],
        *kq::ClientMutationCatalogue::lookup("plan.order"), argv[4], nlohmann::ordered_json::parse(argv[9])));
    std::cout << record.operationId << std::endl;
    ::kill(::getpid(), SIGKILL);
    return 3;
  } catch (const std::exception& e) {
    std::cerr << kq::errorText(e) << std::endl;
    return 2;
  }
}
