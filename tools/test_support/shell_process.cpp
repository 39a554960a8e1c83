/*
 * Drives the program over two channels: lines printed by the screen probe tell when the sign-in
 * form and the shell are up, while accessibility queries find, press and read elements, and clicks
 * and keys go through the X server. addUser registers the generated email and password that
 * startSignedIn types, so it has to come first. startSignedIn also stores the environment that
 * restart and startAgain reuse. Failures are reported through gtest, with the program's output
 * beside a failed query or wait.
 */
#include "tools/test_support/shell_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include <QtCore/QByteArray>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>

#include "tools/test_support/x_input.h"

namespace kq::test {
namespace {

namespace fs = std::filesystem;

const QString kApp = QStringLiteral("bramo");

// Runs in the initialiser of settings_, declared right after panel_, so an empty path ends
// construction before the X server, the buses and program_ are built.
const fs::path& trustedPanelFile(const fs::path& file) {
  if (file.empty()) throw std::runtime_error("this build trusts no local panel");
  return file;
}

// Has no leading zeros, so the length varies from 1 to 16 digits: 255 gives "ff".
std::string randomHex() { return QString::number(QRandomGenerator::system()->generate64(), 16).toStdString(); }

}  // namespace

ShellProcess::ShellProcess(const ShellProcessFiles& files)
    : settings_(panel_, trustedPanelFile(files.panelSettingsFile)),
      email_("shell-" + randomHex() + "@example.test"),
      password_("pw-" + randomHex() + randomHex()),
      program_(files.bramo) {
  const fs::path built = files.app.parent_path();
  for (const auto& entry : fs::recursive_directory_iterator(built)) {
    const fs::path relative = fs::relative(entry.path(), built);
    // The path is relative to the build folder, so just the top-level libapp.so is left out; the
    // probe's library takes that name below.
    if (entry.is_regular_file() && relative != "libapp.so") program_.placeData(entry.path(), relative);
  }
  program_.placeData(files.screenProbeApp, "libapp.so");
}

// gtest's ASSERT macros return from the enclosing function and do not compile in a constructor, so
// these checks need a void method of their own.
void ShellProcess::expectReady() const {
  ASSERT_FALSE(x_.display().isEmpty()) << "Xvfb did not start";
  ASSERT_TRUE(a11y_.running()) << "no accessibility bus (at-spi2-core and python3-pyatspi are in .ci/packages.txt)";
}

nlohmann::ordered_json ShellProcess::addUser(const std::string& links, const nlohmann::ordered_json& fields) {
  // The three keys are set on top of the caller's fields, so an email, password or subscription
  // given there is replaced.
  nlohmann::ordered_json user = fields;
  user["email"] = email_;
  user["password"] = password_;
  user["subscription"] = QByteArray::fromStdString(links).toBase64().toStdString();
  return panel_.control("/users", user);
}

fs::path ShellProcess::storeFile() const { return program_.home() / "data" / "bramo" / "shared_preferences.json"; }

void ShellProcess::writeStore(const nlohmann::ordered_json& values) const {
  const fs::path store = storeFile().parent_path();
  fs::create_directories(store);
  fs::permissions(store, fs::perms::owner_all);
  std::ofstream(storeFile()) << values.dump();
}

void ShellProcess::startSignedIn(const QStringList& extraEnv) {
  environment_ = environmentWith(extraEnv);
  ASSERT_NO_FATAL_FAILURE(program_.start(environment_));
  // The group ends before the probe's " qr=" part: from "sign-in shown email=9,4 password=9,6
  // submit=9,8 qr=none" it keeps "email=9,4 password=9,6 submit=9,8", which signInThrough gets.
  const QRegularExpression form(
      QStringLiteral(R"(\[ScreenProbe\] sign-in shown (email=\S+ password=\S+ submit=\S+))"));
  ASSERT_TRUE(program_.waitForOutput(form)) << program_.output().constData();
  ASSERT_NO_FATAL_FAILURE(
      signInThrough(x_, form.match(QString::fromUtf8(program_.output())).captured(1), email_, password_));
  ASSERT_NO_FATAL_FAILURE(waitForShell());
}

// Nothing signs in here: if the program comes up on the sign-in form instead, waitForShell fails
// after kLimit.
void ShellProcess::restart() {
  program_.stop();
  ASSERT_NO_FATAL_FAILURE(program_.start(environment_));
  ASSERT_NO_FATAL_FAILURE(waitForShell());
}

QStringList ShellProcess::environmentWith(const QStringList& extraEnv) const {
  // The probe starts its timer only when its variable is set; without it no "[ScreenProbe]" line
  // appears and the waits on them run out.
  return a11y_.environment() << QStringLiteral("KQ_TEST_SCREEN_PROBE=1") << QStringLiteral("QT_QPA_PLATFORM=xcb")
                             << QStringLiteral("LANG=en_US.UTF-8") << extraEnv;
}

void ShellProcess::useExtraEnvironment(const QStringList& extraEnv) { environment_ = environmentWith(extraEnv); }

void ShellProcess::startAgain() { ASSERT_NO_FATAL_FAILURE(program_.start(environment_)); }

void ShellProcess::waitForShell() {
  ASSERT_TRUE(program_.waitForOutput("[ScreenProbe] shell shown", kLimit)) << program_.output().constData();
}

AccessibilityBus::Answer ShellProcess::ask(const QString& command, const QString& role, const QString& name,
                                           std::chrono::seconds limit, const QStringList& options) {
  return a11y_.ask(kApp, command, role, name, limit, options);
}

void ShellProcess::press(const QString& name, const QString& role, std::chrono::seconds limit) {
  const AccessibilityBus::Answer answer = ask(QStringLiteral("press"), role, name, limit);
  ASSERT_EQ(answer.exitCode, 0) << answer.output.toStdString() << "\n" << program_.output().constData();
}

void ShellProcess::click(const QString& name, const QString& role, std::chrono::seconds limit) {
  const AccessibilityBus::Answer at = ask(QStringLiteral("locate"), role, name, limit);
  ASSERT_EQ(at.exitCode, 0) << at.output.toStdString() << "\n" << program_.output().constData();
  ASSERT_NO_FATAL_FAILURE(clickAt(x_, at.output));
}

// EXPECT records a failure that is not fatal, so the caller carries on even inside
// ASSERT_NO_FATAL_FAILURE, unlike after press or click.
void ShellProcess::expectShown(const QString& role, const QString& name, const QStringList& options,
                               std::chrono::seconds limit) {
  const AccessibilityBus::Answer answer = ask(QStringLiteral("wait"), role, name, limit, options);
  EXPECT_EQ(answer.exitCode, 0) << answer.output.toStdString() << "\n" << program_.output().constData();
}

void ShellProcess::expectGone(const QString& role, const QString& name, std::chrono::seconds limit) {
  const AccessibilityBus::Answer answer = ask(QStringLiteral("gone"), role, name, limit);
  EXPECT_EQ(answer.exitCode, 0) << answer.output.toStdString() << "\n" << program_.output().constData();
}

// ASSERT cannot be used in a function returning a value, so a miss is recorded and gives "", the
// same result as an element with empty text. The output is returned untrimmed, unlike in locate.
std::string ShellProcess::read(const QString& role, const QString& name) {
  const AccessibilityBus::Answer answer = ask(QStringLiteral("read"), role, name, kLimit);
  EXPECT_EQ(answer.exitCode, 0) << answer.output.toStdString() << "\n" << program_.output().constData();
  return answer.exitCode == 0 ? answer.output.toStdString() : std::string();
}

QString ShellProcess::locate(const QString& role, const QString& name, const QStringList& options) {
  const AccessibilityBus::Answer at = ask(QStringLiteral("locate"), role, name, kLimit, options);
  EXPECT_EQ(at.exitCode, 0) << at.output.toStdString() << "\n" << program_.output().constData();
  return at.exitCode == 0 ? at.output.trimmed() : QString();
}

void ShellProcess::typeInto(const QString& name, const std::string& text) {
  ASSERT_NO_FATAL_FAILURE(click(name, kTextField));
  // Selects the old content and deletes it, so "abc" does not stay in front of the new text. For
  // an empty `text` this is the whole edit, and the wait below is for an empty field.
  ASSERT_NO_FATAL_FAILURE(xdotool(x_, {QStringLiteral("key"), QStringLiteral("ctrl+a"), QStringLiteral("BackSpace")}));
  if (!text.empty()) {
    ASSERT_NO_FATAL_FAILURE(typeText(x_, text));
  }
  const AccessibilityBus::Answer typed =
      ask(QStringLiteral("wait"), kTextField, name, kLimit, {QStringLiteral("--text"), QString::fromStdString(text)});
  ASSERT_EQ(typed.exitCode, 0) << typed.output.toStdString() << "\n" << program_.output().constData();
}

}  // namespace kq::test
