#pragma once
// Real input through a test's X server, as a user's mouse and keyboard give it (xdotool), and what
// its screen shows (ImageMagick's import). Each fails the test when its tool fails; call them
// inside ASSERT_NO_FATAL_FAILURE.
#include <filesystem>
#include <string>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include "tools/test_support/xvfb.h"

namespace kq::test {

void xdotool(const Xvfb& x, const QStringList& args);
// A left click at "x,y", global pixels.
void clickAt(const Xvfb& x, const QString& at);
void typeText(const Xvfb& x, const std::string& text);
// The sign-in form filled and sent as a user does: `placement` is where its parts are, as the
// probes print it ("email=x,y password=x,y submit=x,y").
void signInThrough(const Xvfb& x, const QString& placement, const std::string& email, const std::string& password);
// The whole screen, written to `png`.
void captureScreen(const Xvfb& x, const std::filesystem::path& png);

}  // namespace kq::test
