// A second process for the crash table: one transactional switch from node A to node B on the
// scripted core, then the host's bookkeeping (last-used node, applied acknowledgement with the
// selected-node write), stopping at the named step. There it prints "at <step>" and waits to be
// killed, the way a crash would end it; a run that reaches the end prints "done".
//
//   egress_switch_child <executable folder> <core data folder> <app-support folder> <preferences folder> <step>
//
// Steps: pending-written, core-armed, armed-written, core-committed (the answer unread),
// committed-written, last-used-written, selected-written, acknowledged (the ledger not yet
// emptied), mid-install (the committed intent's temporary half written, never renamed).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include <QCoreApplication>

#include "client/core/zuvavoroz.h"
#include "client/core/zuvavoroz_egress.h"
#include "client/foundation/async/clock.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/foundation/log/app_log.h"
#include "client/system_route/egress/egress_contract.h"
#include "client/system_route/egress/egress_journal.h"
#include "client/system_route/egress/private_file_names.h"
#include "client/system_route/egress/testing/egress_switch_fixture.h"
#include "tools/test_support/wait.h"

namespace {

using Json = nlohmann::ordered_json;

std::string stopAt;

[[noreturn]] void halt() {
  std::cout << "at " << stopAt << std::endl;
  for (;;) ::pause();
}

void haltAt(const char* step) {
  if (stopAt == step) halt();
}

// The binding's calls, with the stops around the core's arm, switch and acknowledgement.
QCoro::Task<std::optional<Json>> haltingCall(kq::ZuvavOroz* core, std::string entryPoint,
                                             std::optional<std::string> request) {
  namespace abi = kq::egress_abi;
  if (entryPoint == abi::kArm) haltAt("pending-written");
  if (entryPoint == abi::kSwitch) haltAt("armed-written");
  if (entryPoint == abi::kAck) haltAt("selected-written");
  std::optional<Json> answer = co_await core->callTransactionalJson(entryPoint, std::move(request));
  if (entryPoint == abi::kArm) haltAt("core-armed");
  if (entryPoint == abi::kSwitch) haltAt("core-committed");
  if (entryPoint == abi::kAck) haltAt("acknowledged");
  co_return answer;
}

// The platform's file layer, except that installing the committed intent stops half-way: a
// private temporary beside the ledger holds part of the new bytes and is never renamed.
class HaltingLockedFile : public kq::EgressLockedFile {
 public:
  explicit HaltingLockedFile(kq::EgressLockedFile& inner) : inner_(inner) {}
  const std::string& path() const override { return inner_.path(); }
  std::optional<std::string> read(std::size_t limit) override { return inner_.read(limit); }
  void clear() override { inner_.clear(); }
  void replace(std::string_view bytes, std::size_t limit, const std::string& mismatchMessage) override {
    if (stopAt == "mid-install" && bytes.find("\"phase\":\"committed\"") != std::string_view::npos) {
      const auto micros =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
      const std::string temp = kq::egressUniqueSiblingName(path(), "tmp", ::getpid(), micros.count(), 1);
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 || ::fchmod(fd, 0600) != 0) throw std::runtime_error("cannot create " + temp);
      const std::string_view half = bytes.substr(0, bytes.size() / 2);
      if (::write(fd, half.data(), half.size()) != static_cast<ssize_t>(half.size()) || ::fsync(fd) != 0) {
        throw std::runtime_error("cannot write " + temp);
      }
      ::close(fd);
      halt();
    }
    inner_.replace(bytes, limit, mismatchMessage);
  }

 private:
  kq::EgressLockedFile& inner_;
};

class HaltingFiles : public kq::EgressPrivateFiles {
 public:
  explicit HaltingFiles(kq::Clock& clock) : inner_(kq::makeEgressPrivateFiles(clock)) {}
  void withEgressFileLock(const std::string& target, const std::function<void(kq::EgressLockedFile&)>& action) override {
    inner_->withEgressFileLock(target, [&action](kq::EgressLockedFile& file) {
      HaltingLockedFile halting(file);
      action(halting);
    });
  }

 private:
  std::unique_ptr<kq::EgressPrivateFiles> inner_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: egress_switch_child <executable folder> <data folder> <app-support folder> <preferences folder> "
                 "<step>\n";
    return 64;
  }
  QCoreApplication app(argc, argv);
  kq::detail::ensureUiDispatcher();
  kq::setDebugPrint({});
  stopAt = argv[5];
  try {
    kq::ZuvavOrozSetup setup;
    setup.executableDir = argv[1];
    setup.log = [](std::string_view) {};
    kq::ZuvavOroz core(setup);
    if (!kq::test::waitFor(core.initialize()) || core.setup(argv[2]) != 0) throw std::runtime_error("core not loaded");
    const std::filesystem::path preferences = argv[4];

    auto journal = std::make_shared<const kq::EgressJournal>(
        [](kq::Clock& clock) -> std::unique_ptr<kq::EgressPrivateFiles> { return std::make_unique<HaltingFiles>(clock); });
    kq::TransactionalEgressRecovery recovery(
        kq::TransactionalEgressCore([&core](std::string entryPoint, std::optional<std::string> request) {
          return haltingCall(&core, std::move(entryPoint), std::move(request));
        }),
        kq::egressLedgerPath(argv[3]), journal);

    const kq::EgressIdentity identity = kq::test::switchIdentity();
    const kq::ServerNode target = kq::test::switchNode("B");
    kq::test::waitFor(recovery.configure(identity));
    const kq::NativeEgressSwitchResult result = kq::test::waitFor(recovery.hostReplaySwitch(
        "session-b", std::nullopt, target, "plomtar-crash-1", kq::test::switchOutboundText(target), identity, true));
    if (result.status != kq::EgressSwitchStatus::committed) throw std::runtime_error("the switch did not commit");
    haltAt("committed-written");
    kq::test::writeLastUsedNode(preferences, target.name());
    haltAt("last-used-written");
    kq::test::waitFor(recovery.commitApplied(result));
    std::cout << "done" << std::endl;
    return 0;
  } catch (const std::exception& error) {
    std::cerr << "egress_switch_child: " << error.what() << "\n";
  }
  return 1;
}
