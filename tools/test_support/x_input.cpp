/*
 * Drives a test's X server by running command-line tools on its display and turns a tool's failure
 * into a fatal gtest failure. A fatal assertion leaves only the function it is in, so
 * signInThrough checks after each step and stops at the first that failed.
 */
#include "tools/test_support/x_input.h"

#include <gtest/gtest.h>

#include <QtCore/QFile>
#include <QtCore/QRegularExpression>

#include "tools/test_support/spawned_tool.h"

namespace kq::test {
namespace {

// The exit code is looked at only once the run is known to have ended within 10 s.
void runOn(const Xvfb& x, const QString& program, const QStringList& args) {
  const ToolRun run = runTool(program, args, {QStringLiteral("DISPLAY=") + x.display()}, std::chrono::seconds(10));
  const QString call = program + u' ' + args.join(u' ');
  ASSERT_TRUE(run.ended) << call.toStdString() << "\n" << run.output.constData();
  ASSERT_EQ(run.exitCode, 0) << call.toStdString() << "\n" << run.output.constData();
}

}  // namespace

void xdotool(const Xvfb& x, const QStringList& args) {
  ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/bin/xdotool")))
      << "xdotool is missing (scripts/install-deps installs it)";
  runOn(x, QStringLiteral("/usr/bin/xdotool"), args);
}

void clickAt(const Xvfb& x, const QString& at) {
  const QStringList xy = at.split(u',');
  // Guards the indexing below: "120,45" splits into "120" and "45".
  ASSERT_EQ(xy.size(), 2) << at.toStdString();
  // --sync holds the click back until the pointer has moved; button 1 is the left one.
  xdotool(x, {QStringLiteral("mousemove"), QStringLiteral("--sync"), xy[0], xy[1], QStringLiteral("click"),
              QStringLiteral("1")});
}

void typeText(const Xvfb& x, const std::string& text) {
  // The "--" ends the options, so text that starts with a dash is still typed.
  xdotool(x, {QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("--"),
              QString::fromStdString(text)});
}

void signInThrough(const Xvfb& x, const QString& placement, const std::string& email, const std::string& password) {
  // Captures 1 to 3 are the email, password and submit points, so "email=10,20 password=10,60
  // submit=10,90" clicks 10,20 first. Negative coordinates do not match.
  static const QRegularExpression parts(QStringLiteral(R"(email=(\d+,\d+) password=(\d+,\d+) submit=(\d+,\d+))"));
  const QRegularExpressionMatch at = parts.match(placement);
  ASSERT_TRUE(at.hasMatch()) << placement.toStdString();
  // The click comes before the typing because the keys go to whatever has the focus.
  ASSERT_NO_FATAL_FAILURE(clickAt(x, at.captured(1)));
  ASSERT_NO_FATAL_FAILURE(typeText(x, email));
  ASSERT_NO_FATAL_FAILURE(clickAt(x, at.captured(2)));
  ASSERT_NO_FATAL_FAILURE(typeText(x, password));
  ASSERT_NO_FATAL_FAILURE(clickAt(x, at.captured(3)));
}

void captureScreen(const Xvfb& x, const std::filesystem::path& png) {
  ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/bin/import")))
      << "ImageMagick is missing (scripts/install-deps installs it)";
  runOn(x, QStringLiteral("/usr/bin/import"),
        {QStringLiteral("-window"), QStringLiteral("root"), QString::fromStdString(png.string())});
}

}  // namespace kq::test
