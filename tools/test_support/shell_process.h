#pragma once
// bramo signed in to the local test panel on an X server of its own, as the process tests of its
// screens drive it: the build's data folder with the screen probe's library as its application
// library (tools/test_support/screen_probe_at_load.cpp says what is shown and where to click), in
// English, the language of the names the tree is searched by, its widgets on an AT-SPI bus of the
// test's own. The panel user and the settings store are the test's; the panel is named in the
// settings file the build trusts while the object lives, so a test using it holds the CTest lock
// of the process tests that do. Each step fails the test when it fails: call it inside
// ASSERT_NO_FATAL_FAILURE.
//
//   test::ShellProcess shell({KQ_BRAMO_PATH, KQ_APP_PATH, KQ_SCREEN_PROBE_APP_PATH, KQ_PANEL_SETTINGS_FILE});
//   shell.addUser(links);
//   ASSERT_NO_FATAL_FAILURE(shell.startSignedIn());
//   ASSERT_NO_FATAL_FAILURE(shell.press(QStringLiteral("Settings")));
#include <chrono>
#include <filesystem>
#include <string>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <nlohmann/json.hpp>

#include "tools/test_support/accessibility_bus.h"
#include "tools/test_support/bramo_program.h"
#include "tools/test_support/panel_settings_file.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/xvfb.h"

namespace kq::test {

// AT-SPI role names of the elements the tests look for.
inline const QString kPushButton = QStringLiteral("push button");
inline const QString kTextField = QStringLiteral("text");
inline const QString kCheckBox = QStringLiteral("check box");
inline const QString kLabel = QStringLiteral("label");

struct ShellProcessFiles {
  std::filesystem::path bramo;
  std::filesystem::path app;  // the built application library: its folder is the data folder
  std::filesystem::path screenProbeApp;
  std::filesystem::path panelSettingsFile;  // where the build looks for the panel it trusts
};

class ShellProcess {
 public:
  static constexpr std::chrono::seconds kLimit{30};

  // Throws std::runtime_error when the build trusts no local panel.
  explicit ShellProcess(const ShellProcessFiles& files);
  ShellProcess(const ShellProcess&) = delete;
  ShellProcess& operator=(const ShellProcess&) = delete;

  // The X server and the accessibility bus are up.
  void expectReady() const;
  TestPanel& panel() { return panel_; }
  BramoProgram& program() { return program_; }
  const Xvfb& x() const { return x_; }

  // The panel user; its subscription holds `links`, share links one a line (sent base64 encoded,
  // as providers send them); `fields` are more of its fields as the panel's "/users" control takes
  // them (plan, expiry, traffic, balance). The panel's record of the user (its "id" steers the
  // control calls).
  nlohmann::ordered_json addUser(const std::string& links,
                                 const nlohmann::ordered_json& fields = nlohmann::ordered_json::object());
  // The settings store as the program keeps it, in its application data folder.
  std::filesystem::path storeFile() const;
  void writeStore(const nlohmann::ordered_json& values) const;

  // Started with `extraEnv` added, signed in as the panel user through its X server, until the
  // shell is shown.
  void startSignedIn(const QStringList& extraEnv = {});
  // Stopped and started again in the same home and environment, until the shell is shown: the
  // session of the last start is kept.
  void restart();
  // Started again, once it has ended, in the same home and environment; the test waits for what
  // it shows.
  void startAgain();
  // The later starts run with `extraEnv` in place of the additions the first one was given.
  void useExtraEnvironment(const QStringList& extraEnv);

  // The press of an assistive tool on the shown, enabled element of `role` named `name`.
  void press(const QString& name, const QString& role = kPushButton, std::chrono::seconds limit = kLimit);
  // The shown element of `role` named `name` clicked through the X server, as a user's mouse does
  // (for surfaces that answer a tap but offer assistive tools no press).
  void click(const QString& name, const QString& role = kLabel, std::chrono::seconds limit = kLimit);
  // Until the tree shows an element of `role` named `name` that meets `options` ("--text", TEXT or
  // "--checked" or "--enabled", "yes"/"no").
  void expectShown(const QString& role, const QString& name, const QStringList& options = {},
                   std::chrono::seconds limit = kLimit);
  // Until the tree shows no element of `role` named `name`.
  void expectGone(const QString& role, const QString& name, std::chrono::seconds limit = kLimit);
  // The text content of the shown element of `role` named `name` ("" when there is none).
  std::string read(const QString& role, const QString& name);
  // The text field named `name` clicked, emptied and typed into, as a user does; until it shows
  // the text (keystrokes and the tree's presses reach the program by different ways).
  void typeInto(const QString& name, const std::string& text);
  // The screen centre ("x,y") of the shown element of `role` named `name` ("--last": the last of
  // several); "" when there is none.
  QString locate(const QString& role, const QString& name, const QStringList& options = {});

 private:
  AccessibilityBus::Answer ask(const QString& command, const QString& role, const QString& name,
                                     std::chrono::seconds limit, const QStringList& options = {});
  void waitForShell();
  QStringList environmentWith(const QStringList& extraEnv) const;

  TestPanel panel_;
  const PanelSettingsFile settings_;
  const std::string email_;
  const std::string password_;
  Xvfb x_{QStringLiteral("1920x1080x24")};
  PrivateBus bus_;
  AccessibilityBus a11y_{bus_, x_};
  BramoProgram program_;
  QStringList environment_;
};

}  // namespace kq::test
