// A transactional switch from A to B is killed (SIGKILL) at each of its durable steps in a second
// process; start-up recovery in this process, over the same core data and journal folders, must
// then leave the core clean, the ledger empty, and the selection and the last-used node setting
// agreeing with the core: both on B, or both still on A.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/core/core_load_failure.h"
#include "client/core/testing/fake_egress_hooks.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/async/ui_dispatch.h"
#include "client/system_route/egress/egress_contract.h"
#include "client/system_route/egress/testing/egress_switch_fixture.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using R = TransactionalEgressStartupRecovery;

fs::path withScriptedCore(const fs::path& folder) {
  fs::create_directories(folder / "data/dravi-rt");
  fs::copy_file(test::fakeCorePath("scripted"), folder / "data/dravi-rt" / kCoreLibraryFileName);
  return folder;
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Stray temporaries in a folder, by name, with their bytes.
std::map<std::string, std::string> temporariesIn(const fs::path& folder) {
  std::map<std::string, std::string> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".tmp")) found[name] = readText(entry.path());
  }
  return found;
}

TEST(EgressJournalCrash, RecoveryAfterAKilledSwitchAgreesWithTheCore) {
  detail::ensureUiDispatcher();
  struct Case {
    const char* step;
    R expected;
    bool onTarget;  // selection, last-used node and the core's outbound all on B; else all as before
  };
  const std::vector<Case> cases = {
      {"pending-written", R::ready, false},
      {"core-armed", R::discardedPrepared, false},
      {"armed-written", R::discardedPrepared, false},
      {"core-committed", R::replayedCommitted, true},
      {"committed-written", R::replayedCommitted, true},
      {"last-used-written", R::replayedCommitted, true},
      {"selected-written", R::replayedCommitted, true},
      {"acknowledged", R::ready, true},
      {"mid-install", R::replayedCommitted, true},
  };
  const EgressIdentity identity = test::switchIdentity();
  const ServerNode before = test::switchNode("A");
  const ServerNode target = test::switchNode("B");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    test::TempDir root;
    const fs::path coreData = root.path() / "core";
    const fs::path appSupport = root.path() / "app-support";
    const fs::path preferences = root.path() / "preferences";
    fs::create_directories(coreData);
    fs::create_directories(preferences);
    fs::permissions(preferences, fs::perms::owner_all);
    const fs::path ledgerPath = egressLedgerPath(appSupport);
    const fs::path journalDir = ledgerPath.parent_path();

    // Connected to A by an earlier full connect.
    test::waitFor(SelectedNodeFile(ledgerPath.string()).write(DurableSelectedNode::fromNode(before, identity)));
    test::writeLastUsedNode(preferences, before.name());

    const fs::path output = root.file("child.out");
    const pid_t child = test::startChild({KQ_EGRESS_SWITCH_CHILD, withScriptedCore(root.path() / "child").string(),
                                          coreData.string(), appSupport.string(), preferences.string(), c.step},
                                         output);
    const std::string stopped = std::string("at ") + c.step + "\n";
    const bool reached = test::waitUntil([&] { return readText(output) == stopped; }, std::chrono::seconds(60));
    if (child > 0) ::kill(child, SIGKILL);
    const test::ChildRun run = test::finishChild(child, output);
    ASSERT_TRUE(reached && run.killed()) << run.out;
    const std::map<std::string, std::string> strays = temporariesIn(journalDir);
    EXPECT_EQ(strays.size(), std::string(c.step) == "mid-install" ? 1u : 0u);

    // A fresh process's binding and recovery on the same folders.
    ZuvavOrozSetup setup;
    setup.executableDir = withScriptedCore(root.path() / "host");
    setup.log = [](std::string_view) {};
    ZuvavOroz binding(setup);
    ASSERT_TRUE(test::waitFor(binding.initialize()));
    ASSERT_EQ(binding.setup(coreData.string()), 0);
    const test::FakeEgressHooks hooks(*binding.libraryPath());
    TransactionalEgressRecovery recovery(TransactionalEgressCore(binding), ledgerPath);
    EgressOutboundTextBuilder outboundText = [](const ServerNode& node, const std::optional<std::string>& dial) {
      return test::switchOutboundText(node, dial);
    };
    EgressNodeLoader nodes = [before, target]() -> QCoro::Task<std::vector<ServerNode>> {
      co_return std::vector<ServerNode>{before, target};
    };
    EgressApplyStep apply = [preferences](ServerNode node) -> QCoro::Task<bool> {
      test::writeLastUsedNode(preferences, node.name());
      co_return true;
    };
    EXPECT_EQ(test::waitFor(recovery.recover(outboundText, nodes, apply, identity)), c.expected);

    EXPECT_TRUE(test::waitFor(recovery.journal().read()).empty());
    EXPECT_FALSE(fs::exists(ledgerPath));
    const Json core = Json::parse(hooks.record().value_or("{}"));
    EXPECT_EQ(core.value("phase", ""), "clean");
    EXPECT_EQ(core["active_outbound"], c.onTarget ? Json::parse(test::switchOutboundText(target)) : Json());
    const ServerNode& selected = c.onTarget ? target : before;
    EXPECT_EQ(test::waitFor(SelectedNodeFile(ledgerPath.string()).read()),
              DurableSelectedNode::fromNode(selected, identity));
    EXPECT_EQ(test::readLastUsedNode(preferences), selected.name());

    // A stray temporary was never taken for the ledger (it would not parse) and is left alone.
    EXPECT_EQ(temporariesIn(journalDir), strays);
    EXPECT_EQ(modeOf(journalDir), 0700u);
    for (const auto& entry : fs::directory_iterator(journalDir)) {
      EXPECT_TRUE(entry.is_regular_file()) << entry.path();
      EXPECT_EQ(modeOf(entry.path()), 0600u) << entry.path();
    }
    EXPECT_EQ(modeOf(test::lastUsedNodeFile(preferences)), 0600u);
  }
}

}  // namespace
}  // namespace kq
