// The device page in the real program: bramo signed in against the local test panel on an X server
// of its own, driven as an assistive tool drives it (pressed and read by accessible name in the
// AT-SPI tree of a private session bus). The page lists the account's devices as the panel holds
// them; another device is removed after its confirmation, the panel drops it and the list follows.
// At a device limit of one, the limit dialog opens the page standalone over the app, and removing
// the device that holds the place registers this one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/testing/vmess_node.h"
#include "tools/test_support/shell_process.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::kLabel;
using test::kPushButton;

const QString kProfile = QStringLiteral("Profile");
const QString kDevicePage = QStringLiteral("Device Management");
const QString kRemove = QStringLiteral("Remove Device");
const QString kCurrentBadge = QStringLiteral("Current Device");
const QString kLimitTitle = QStringLiteral("Device limit reached");
const std::string kOtherId = "other-device-0001";
const std::string kOtherName = "Kitchen laptop";

// The panel's answers to one action that succeeded.
std::vector<json> succeeded(const test::TestPanel& panel, const std::string& action) {
  std::vector<json> done;
  for (json& entry : test::entriesOfAction(panel, action))
    if (entry["answer"].is_object() && entry["answer"].value("c", -1) == 0) done.push_back(std::move(entry));
  return done;
}

class DeviceManagementProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(shell_.expectReady());
    fs::create_directories(KQ_SCREENSHOT_DIR);
    // A node nobody connects to: the page's subject is the account's devices.
    userId_ = shell_.addUser(test::vmessShareLink(1) + "\n")["id"].get<int>();
    shell_.writeStore({{"settings_tunnel_mode", "proxy_only"}});
  }

  void setLimit(int limit) { shell_.panel().control("/users/device-limit", {{"user_id", userId_}, {"limit", limit}}); }
  // Another device of the account, registered and online.
  void registerOther() {
    shell_.panel().control("/devices", {{"user_id", userId_},
                                        {"device_id", kOtherId},
                                        {"device_name", kOtherName},
                                        {"device_type", "windows"}});
  }
  void screenshot(const std::string& name) {
    ASSERT_NO_FATAL_FAILURE(test::captureScreen(shell_.x(), fs::path(KQ_SCREENSHOT_DIR) / name));
  }
  // Keys of the settings store changed, the rest kept; only while the program is stopped.
  void editStore(const json& values) {
    std::ifstream in(shell_.storeFile());
    json store = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    for (const auto& [key, value] : values.items()) store[key] = value;
    shell_.writeStore(store);
  }

  // The other device removed through its card: the confirmation names it, and the confirmed
  // removal reaches the panel once and ends in a notice.
  void removeOther() {
    ASSERT_NO_FATAL_FAILURE(shell_.press(kRemove));
    shell_.expectShown(kLabel, QString::fromStdString("Are you sure you want to remove device \"" + kOtherName +
                                                      "\"? The device will be forced offline."));
    ASSERT_NO_FATAL_FAILURE(screenshot("device_removal_confirmation.png"));
    // The dialog is the newest window: its confirm button is met before the card's.
    ASSERT_NO_FATAL_FAILURE(shell_.press(kRemove));
    const QByteArray notice = QByteArray::fromStdString("[ScreenProbe] notice: Device " + kOtherName + " removed");
    EXPECT_TRUE(shell_.program().waitForOutput(notice)) << shell_.program().output().constData();
    const std::vector<json> removals = succeeded(shell_.panel(), "device.remove");
    ASSERT_EQ(removals.size(), 1u);
    EXPECT_EQ(removals[0]["request"]["p"]["target_device_id"], kOtherId) << removals[0].dump();
  }

  test::ShellProcess shell_{{KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE}};
  int userId_ = 0;
};

TEST_F(DeviceManagementProcessTest, ThePageListsTheAccountsDevicesAndFollowsARemoval) {
  setLimit(3);
  registerOther();
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  // The start's own registration has reached the panel before the page asks for the list.
  ASSERT_TRUE(test::waitUntil([&] { return !succeeded(shell_.panel(), "device.register").empty(); }, 30s))
      << shell_.program().output().constData();

  ASSERT_NO_FATAL_FAILURE(shell_.press(kProfile));
  ASSERT_NO_FATAL_FAILURE(shell_.press(kDevicePage));
  shell_.expectShown(kLabel, QString::fromStdString(kOtherName));
  shell_.expectShown(kLabel, kCurrentBadge);
  shell_.expectShown(kLabel, QStringLiteral("Max 3 devices allowed"));
  shell_.expectShown(kLabel, QStringLiteral("2 / 3"));
  ASSERT_NO_FATAL_FAILURE(screenshot("device_list.png"));

  ASSERT_NO_FATAL_FAILURE(removeOther());
  // Reloaded: this device alone, with no removal offered for it.
  shell_.expectGone(kLabel, QString::fromStdString(kOtherName));
  shell_.expectShown(kLabel, QStringLiteral("1 / 3"));
  shell_.expectShown(kLabel, kCurrentBadge);
  shell_.expectGone(kPushButton, kRemove);
  EXPECT_GE(succeeded(shell_.panel(), "device.list").size(), 2u) << "listed on opening and after the removal";
}

TEST_F(DeviceManagementProcessTest, AtTheLimitTheDialogOpensThePageAndARemovalRegistersThisDevice) {
  setLimit(1);
  registerOther();
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());

  shell_.expectShown(kLabel, kLimitTitle);
  ASSERT_NO_FATAL_FAILURE(screenshot("device_limit_dialog.png"));
  EXPECT_TRUE(succeeded(shell_.panel(), "device.register").empty()) << "the one place is taken";
  ASSERT_NO_FATAL_FAILURE(shell_.press(kDevicePage));
  shell_.expectGone(kLabel, kLimitTitle);
  // Standalone, with its own title bar: the other device listed, this one not yet registered.
  shell_.expectShown(kPushButton, QStringLiteral("Refresh"));
  shell_.expectShown(kLabel, QString::fromStdString(kOtherName));
  shell_.expectShown(kLabel, QStringLiteral("1 / 1"));
  shell_.expectGone(kLabel, kCurrentBadge);

  ASSERT_NO_FATAL_FAILURE(removeOther());
  // The freed place is this device's at once, and the reloaded list shows it as the current one.
  ASSERT_TRUE(test::waitUntil([&] { return !succeeded(shell_.panel(), "device.register").empty(); }, 30s))
      << shell_.program().output().constData();
  shell_.expectGone(kLabel, QString::fromStdString(kOtherName));
  shell_.expectShown(kLabel, kCurrentBadge);
  shell_.expectShown(kLabel, QStringLiteral("1 / 1"));
  ASSERT_NO_FATAL_FAILURE(screenshot("device_limit_removed.png"));
}

// Every look of the page in the real program, photographed: at a limit of none the start's
// registration is refused and the limit dialog opens the standalone page, empty; another device then
// holds the one place and is listed; its removal asks first (and is cancelled here); a list the panel
// refuses shows the error view with its retry.
TEST_F(DeviceManagementProcessTest, EachLookShowsTheLimitDialogAndThePagesStates) {
  struct Look {
    const char* name;
    const char* theme;
    const char* language;
    QString limitTitle, devicePage, refresh, remove, cancel, retry, empty;
  };
  const Look looks[] = {
      {"light", "light", "en", kLimitTitle, kDevicePage, QStringLiteral("Refresh"), kRemove, QStringLiteral("Cancel"),
       QStringLiteral("Retry"), QStringLiteral("No device records")},
      {"dark", "dark", "en", kLimitTitle, kDevicePage, QStringLiteral("Refresh"), kRemove, QStringLiteral("Cancel"),
       QStringLiteral("Retry"), QStringLiteral("No device records")},
      {"arabic", "light", "ar", QStringLiteral("تم بلوغ حد الأجهزة"), QStringLiteral("إدارة الأجهزة"),
       QStringLiteral("تحديث"), QStringLiteral("إزالة الجهاز"), QStringLiteral("إلغاء"),
       QStringLiteral("إعادة المحاولة"), QStringLiteral("لا توجد سجلات أجهزة")},
  };
  setLimit(0);
  ASSERT_NO_FATAL_FAILURE(shell_.startSignedIn());
  for (const Look& look : looks) {
    SCOPED_TRACE(look.name);
    const std::string suffix = std::string("_") + look.name + ".png";
    shell_.panel().control("/faults/clear");
    shell_.panel().control("/devices/removed", {{"user_id", userId_}, {"device_id", kOtherId}});
    setLimit(0);
    shell_.program().stop();
    editStore({{"settings_theme", look.theme}, {"settings_language", look.language}});
    ASSERT_NO_FATAL_FAILURE(shell_.startAgain());

    shell_.expectShown(kLabel, look.limitTitle, {}, 60s);
    ASSERT_NO_FATAL_FAILURE(screenshot("device_limit_dialog" + suffix));
    ASSERT_NO_FATAL_FAILURE(shell_.press(look.devicePage));
    shell_.expectGone(kLabel, look.limitTitle);
    shell_.expectShown(kLabel, look.empty);
    ASSERT_NO_FATAL_FAILURE(screenshot("device_page_empty" + suffix));

    setLimit(1);
    registerOther();
    ASSERT_NO_FATAL_FAILURE(shell_.press(look.refresh));
    shell_.expectShown(kLabel, QString::fromStdString(kOtherName));
    shell_.expectGone(kLabel, look.empty);
    ASSERT_NO_FATAL_FAILURE(screenshot("device_page_list" + suffix));

    ASSERT_NO_FATAL_FAILURE(shell_.press(look.remove));
    shell_.expectShown(kPushButton, look.cancel);
    ASSERT_NO_FATAL_FAILURE(screenshot("device_removal_confirmation" + suffix));
    ASSERT_NO_FATAL_FAILURE(shell_.press(look.cancel));
    shell_.expectGone(kPushButton, look.cancel);
    EXPECT_TRUE(succeeded(shell_.panel(), "device.remove").empty()) << "cancelled";

    shell_.panel().control("/faults", {{"kind", "inner"},
                                       {"action", "device.list"},
                                       {"code", 5000},
                                       {"message", "device list unavailable"},
                                       {"times", nullptr}});
    ASSERT_NO_FATAL_FAILURE(shell_.press(look.refresh));
    shell_.expectShown(kPushButton, look.retry);
    shell_.expectGone(kLabel, QString::fromStdString(kOtherName));
    ASSERT_NO_FATAL_FAILURE(screenshot("device_page_error" + suffix));
  }
}

}  // namespace
}  // namespace kq
