/*
 * Checks which source each version text comes from and how often the sources are read. Runtime
 * builds a core binding over a temporary folder, with Documents in place of the connection service
 * and a package reader the test controls; counters and logged lines show the path taken. With a
 * library in the folder the queries go to the core, without one they fall back to the kept
 * documents. Tests set documents and package before asking for a load or a query, since they are
 * read at that moment.
 */
#include "client/support/app_runtime_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "client/core/testing/fake_health_hooks.h"
#include "client/core/zuvavoroz.h"
#include "client/foundation/text/strings.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq {
namespace {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The connection service's documents: the kept ones as the test sets them, fresh reads from the core.
class Documents final : public RuntimeCoreDocuments {
 public:
  explicit Documents(ZuvavOroz& core) : core_(core) {}
  std::optional<json> lastRuntimeStatus() override {
    ++cachedReads;
    if (failReads) throw std::runtime_error("status unreadable");
    return lastStatus;
  }
  std::optional<json> lastCapabilities() override { return lastCaps; }
  std::optional<json> refreshCapabilities() override {
    ++refreshes;
    return core_.queryCapabilities();
  }
  std::optional<json> runtimeStatus() override { return core_.queryRuntimeStatus(); }

  std::optional<json> lastStatus, lastCaps;
  int cachedReads = 0, refreshes = 0;
  bool failReads = false;

 private:
  ZuvavOroz& core_;
};

// An AppRuntimeInfo over a core binding whose folder holds `library` (none: nothing to load).
class Runtime {
 public:
  explicit Runtime(const std::optional<fs::path>& library, std::string appVersion = "1.2.52",
                   std::string buildNumber = "862") {
    ZuvavOrozSetup coreSetup;
    if (library) {
      fs::create_directories(dir_.path() / "data/dravi-rt");
      fs::copy_file(*library, dir_.path() / "data/dravi-rt" / kCoreLibraryFileName);
    }
    coreSetup.executableDir = dir_.path();
    coreSetup.log = [](std::string_view) {};
    core_ = std::make_unique<ZuvavOroz>(coreSetup);
    documents = std::make_unique<Documents>(*core_);
    setup.core = core_.get();
    setup.documents = documents.get();
    setup.appVersion = std::move(appVersion);
    setup.buildNumber = std::move(buildNumber);
    // Reads `package` when called, so a test may set it after construction; left unset, it acts as
    // an unreadable package. This callback and the log one capture `this`, so a Runtime must stay
    // where it was built.
    setup.packageInfo = [this] {
      ++packageReads;
      if (!package) throw std::runtime_error("no package");
      return *package;
    };
    setup.log = [this](std::string_view line) { lines.emplace_back(line); };
  }

  AppRuntimeInfo& info() {
    // Built on first use from a copy of `setup`, so changes to `setup` itself count only before
    // the first call.
    if (!info_) info_ = std::make_unique<AppRuntimeInfo>(setup);
    return *info_;
  }
  RuntimeVersionInfo loaded() {
    test::waitFor(info().ensureLoaded().get());
    return info().current();
  }
  ZuvavOroz& core() { return *core_; }

  AppRuntimeInfoSetup setup;
  std::unique_ptr<Documents> documents;
  std::optional<PackageInfo> package;
  int packageReads = 0;
  std::vector<std::string> lines;

 private:
  // Members are destroyed in reverse order: the info first, then the core it points to, then the
  // folder the library was copied into.
  test::TempDir dir_;
  std::unique_ptr<ZuvavOroz> core_;
  std::unique_ptr<AppRuntimeInfo> info_;
};

TEST(AppRuntimeInfo, TheStandInCoreAnswersItsOwnVersionOnce) {
  Runtime runtime(fs::path(KQ_BUILD_BIN_DIR) / "data/plomtar_assets/assets/bin/linux" / kCoreLibraryFileName);
  AppRuntimeInfo& info = runtime.info();
  // The built-in texts are there from the first moment; the package is never read for them.
  EXPECT_EQ(info.current(), (RuntimeVersionInfo{"1.2.52", "862", std::nullopt}));
  std::vector<RuntimeVersionInfo> heard;
  auto subscription = info.value().subscribe([&](const RuntimeVersionInfo& v) { heard.push_back(v); });

  const SharedTask<void> first = info.ensureLoaded();
  EXPECT_TRUE(first == info.ensureLoaded());
  test::waitFor(first.get());
  // The stand-in names its version in its capability document, ahead of its version call.
  const RuntimeVersionInfo expected{"1.2.52", "862", "0.2.0"};
  EXPECT_EQ(info.current(), expected);
  // One entry, though the load publishes twice: the package step publishes "1.2.52", "862" and no
  // core version, equal to the record already there, and only the core step changes it.
  EXPECT_EQ(heard, std::vector<RuntimeVersionInfo>{expected});
  EXPECT_EQ(runtime.packageReads, 0);
  EXPECT_EQ(runtime.documents->refreshes, 1);

  // A later load is the same completed one: no second core query, nobody notified.
  const SharedTask<void> again = info.ensureLoaded();
  EXPECT_TRUE(again == first);
  EXPECT_TRUE(again.isDone());
  EXPECT_EQ(runtime.documents->refreshes, 1);
  info.publish(expected);
  EXPECT_EQ(heard.size(), 1u);
}

TEST(AppRuntimeInfo, ALoadedCorePrefersItsStatusThenItsCapabilitiesThenItsVersionCall) {
  struct Case {
    const char* name;
    const char* status;
    const char* capabilities;
    const char* version;
    std::optional<std::string> expected;
  };
  // Each row tries the three sources in turn. In the second, the status has no core_version, so "
  // c 2 " from the capabilities is taken and trimmed to "c 2"; in the third, the word "null" and
  // the number 5 are passed over and the version call gives "v 3".
  const Case cases[] = {
      {"status first", R"({"core_version":"s 1"})", R"({"core_version":"c 1"})", "v 1", "s 1"},
      {"then capabilities", R"({"other":1})", R"({"core_version":" c 2 "})", "v 1", "c 2"},
      {"blank, null word and numbers do not count", R"({"core_version":"null"})", R"({"core_version":5})", "v 3",
       "v 3"},
      {"no documents", nullptr, nullptr, " v 4 ", "v 4"},
      {"unknown is none", R"({"core_version":""})", "{}", "unknown", std::nullopt},
      {"a blank answer is none", nullptr, nullptr, "  ", std::nullopt},
      {"no answer text is none", nullptr, nullptr, nullptr, std::nullopt},
  };
  Runtime runtime(test::fakeCorePath("scripted"));
  // Initialized up front, so the queries below take the path of a loaded core; the zero count of
  // kept-status reads at the end confirms it.
  ASSERT_TRUE(test::waitFor(runtime.core().initialize()));
  // Opened from the path the binding loaded, so the scripted answers reach the library the queries
  // use.
  const NativeLibrary hooks = NativeLibrary::open(*runtime.core().libraryPath());
  const auto script = [&hooks](const char* name, const char* text) {
    // The cast is unchecked: the name must belong to a function taking one C string. A null text
    // is passed on as it is.
    reinterpret_cast<void (*)(const char*)>(hooks.require(name))(text);
  };
  AppRuntimeInfo& info = runtime.info();
  for (const auto& c : cases) {
    script("fake_script_runtime_status", c.status);
    script("fake_script_capabilities", c.capabilities);
    script("fake_script_version", c.version);
    // Uses refreshCoreVersion because ensureLoaded loads once and would leave later rows with the
    // first row's answer.
    EXPECT_EQ(test::waitFor(info.refreshCoreVersion().get()), c.expected) << c.name;
    EXPECT_EQ(info.current().coreVersion, c.expected) << c.name;
  }
  EXPECT_EQ(runtime.documents->cachedReads, 0);
  script("fake_script_version", "fake-core 1.0");
}

TEST(AppRuntimeInfo, WithoutACoreLibraryTheKeptDocumentsAnswer) {
  struct Case {
    const char* name;
    std::optional<json> status, capabilities;
    std::optional<std::string> expected;
  };
  // In the second row the kept status says "null", which counts as no version, so the capabilities
  // give "k 2". In the third, an array is not an object and yields nothing.
  const Case cases[] = {
      {"kept status", json{{"core_version", "k 1"}}, json{{"core_version", "k 2"}}, "k 1"},
      {"kept capabilities", json{{"core_version", "null"}}, json{{"core_version", "k 2"}}, "k 2"},
      {"nothing kept", std::nullopt, json::array(), std::nullopt},
  };
  for (const auto& c : cases) {
    Runtime runtime(std::nullopt);
    runtime.documents->lastStatus = c.status;
    runtime.documents->lastCaps = c.capabilities;
    EXPECT_EQ(runtime.loaded().coreVersion, c.expected) << c.name;
    EXPECT_EQ(runtime.documents->refreshes, 0) << c.name;
  }
}

TEST(AppRuntimeInfo, AFinishedCoreQueryIsForgotten) {
  // The query shares its future only while it runs (the shared in-flight guard); once over, the
  // next call asks the core again and publishes what it says now.
  Runtime runtime(std::nullopt);
  runtime.documents->lastStatus = json{{"core_version", "k 1"}};
  AppRuntimeInfo& info = runtime.info();
  const auto first = info.refreshCoreVersion();
  EXPECT_EQ(test::waitFor(first.get()), "k 1");
  runtime.documents->lastStatus = json{{"core_version", "k 2"}};
  const auto second = info.refreshCoreVersion();
  // `first` is still held here, so the comparison tells a new query from a shared one.
  EXPECT_FALSE(second == first);
  EXPECT_EQ(test::waitFor(second.get()), "k 2");
  EXPECT_EQ(runtime.documents->cachedReads, 2);
  // A failed query is logged and publishes none.
  runtime.documents->failReads = true;
  // The status read throws before the capabilities are tried, so there is no fallback and the
  // earlier "k 2" is replaced by none.
  EXPECT_EQ(test::waitFor(info.refreshCoreVersion().get()), std::nullopt);
  EXPECT_EQ(info.current().coreVersion, std::nullopt);
  EXPECT_EQ(runtime.lines, std::vector<std::string>{"[AppRuntimeInfo] Core version query failed: status unreadable"});
}

TEST(AppRuntimeInfo, EmptyBuiltInTextsComeFromThePackage) {
  struct Case {
    const char* name;
    std::string appVersion, buildNumber;
    std::optional<PackageInfo> package;
    std::string expectedVersion, expectedBuild;
    bool failureLogged;
  };
  // In the first row the package's "9" values are ignored. In the fourth both built-ins are empty:
  // the package's " " trims to nothing and leaves the version empty, while "3" fills the build
  // number.
  const Case cases[] = {
      {"trimmed built-ins", " 1.2.52 ", "862\n", PackageInfo{"9", "9"}, "1.2.52", "862", false},
      {"version from the package", " ", "862", PackageInfo{" 2.0 ", "7"}, "2.0", "862", false},
      {"build from the package", "1.2.52", "", PackageInfo{"9", " 12 "}, "1.2.52", "12", false},
      {"a blank package value keeps the built-in", "", "", PackageInfo{" ", "3"}, "", "3", false},
      {"an unreadable package keeps the built-ins", "1.0", "", std::nullopt, "1.0", "", true},
  };
  for (const auto& c : cases) {
    Runtime runtime(std::nullopt, c.appVersion, c.buildNumber);
    runtime.package = c.package;
    const RuntimeVersionInfo info = runtime.loaded();
    EXPECT_EQ(info.appVersion, c.expectedVersion) << c.name;
    EXPECT_EQ(info.buildNumber, c.expectedBuild) << c.name;
    const bool bothSet = !trimmed(c.appVersion).empty() && !trimmed(c.buildNumber).empty();
    // One read serves both fields, even when both are blank.
    EXPECT_EQ(runtime.packageReads, bothSet ? 0 : 1) << c.name;
    const bool logged = std::find(runtime.lines.begin(), runtime.lines.end(),
                                  "[AppRuntimeInfo] PackageInfo load failed: no package") != runtime.lines.end();
    EXPECT_EQ(logged, c.failureLogged) << c.name;
  }
}

}  // namespace
}  // namespace kq
