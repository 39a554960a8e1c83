// GNOME's proxy settings through GIO in the test process, against the real gsettings on the same
// keyfile: the same texts both ways, and only where the commands would see the same store.
#include "client/system_route/gio_proxy_settings.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/system_route/desktop_proxy_backend.h"
#include "client/system_route/system_proxy_ops.h"
#include "tools/test_support/child_run.h"
#include "tools/test_support/temp_dir.h"

namespace kq {
namespace {

// Each test gets its own two temporary folders. home serves as XDG_CONFIG_HOME both for the
// gsettings children and for the overrides in env, so both sides work on one keyfile, while the
// children's output goes to outputDir and stays out of the config folder.
class GioProxySettingsTest : public ::testing::Test {
 protected:
  // gsettings as another program would run it, on the test's keyfile.
  test::ChildRun gsettings(const std::vector<std::string>& arguments) {
    // The overrides are arguments to env, so they hold for this one child and leave the test
    // process's environment as it was. They have to name the same backend and folder as the env
    // member, or the two sides would look at different stores.
    std::vector<std::string> args{"/usr/bin/env", "GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + home.path().string(),
                                  "gsettings"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    return test::runChild(args, outputDir.file("out"));
  }
  std::string get(const std::string& schema, const std::string& key) {
    // gsettings ends its output with a newline; without the trim no value would equal the text
    // from listing().
    return trimmed(gsettings({"get", schema, key}).out);
  }
  void set(const std::string& schema, const std::string& key, const std::string& value) {
    // A failed assertion here leaves only this helper: the test is marked as failed, but its body
    // goes on with the next line.
    ASSERT_TRUE(gsettings({"set", schema, key, value}).succeeded()) << schema << " " << key << " " << value;
  }

  test::TempDir home;
  test::TempDir outputDir;
  // Built from home.path(), so this member has to stay declared after home.
  ProcessEnvironment env{{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home.path().string()}};
};

TEST_F(GioProxySettingsTest, ReachesOnlyTheStoreTheCommandsWouldUse) {
  test::TempDir elsewhere;
  // Nothing in this test starts a bus here; the cases need only an address that differs from the
  // session's.
  const std::string bus = "unix:path=" + elsewhere.file("bus").string();
  // A gsettings that hands the call on elsewhere, and GLib's own through a link.
  test::TempDir wrapper, linked;
  {
    std::ofstream(wrapper.file("gsettings")) << "#!/bin/sh\nexec /usr/bin/gsettings \"$@\"\n";
    // The script needs its execute bit: a PATH search passes over a file that cannot be run and
    // would go on to the gsettings in /usr/bin.
    std::filesystem::permissions(wrapper.file("gsettings"), std::filesystem::perms::owner_all);
    std::filesystem::create_symlink("/usr/bin/gsettings", linked.file("gsettings"));
  }
  // The given folder goes first, so its gsettings is met before the one in /usr/bin. The overrides
  // are copied, which leaves env unchanged for the other rows.
  const auto withPath = [&](const std::filesystem::path& first) {
    ProcessEnvironment e = env;
    e["PATH"] = first.string() + ":/usr/bin:/bin";
    return e;
  };
  // The same override can give either answer, depending on the backend: the foreign bus address
  // and the config folder are both accepted beside the keyfile backend, and both refused when they
  // stand alone and the default backend would be used.
  const struct {
    const char* name;
    ProcessEnvironment overrides;
    bool reached;
  } cases[] = {
      {"the keyfile of a config folder", env, true},
      {"the keyfile beside settings GIO does not read",
       {{"GSETTINGS_BACKEND", "keyfile"},
        {"XDG_CONFIG_HOME", home.path().string()},
        {"XDG_CURRENT_DESKTOP", "KDE"},
        {"DBUS_SESSION_BUS_ADDRESS", bus}},
       true},
      {"GLib's own gsettings through a link", withPath(linked.path()), true},
      {"no gsettings on PATH", {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home.path().string()},
                                {"PATH", elsewhere.path().string()}}, true},
      {"another gsettings first on PATH", withPath(wrapper.path()), false},
      // Kept by each process alone: nothing written there reaches the desktop.
      {"the memory backend", {{"GSETTINGS_BACKEND", "memory"}}, false},
      // The default backend (dconf) finds its service and its database through these.
      {"the default backend on another session bus", {{"DBUS_SESSION_BUS_ADDRESS", bus}}, false},
      {"the default backend of another config folder", {{"XDG_CONFIG_HOME", home.path().string()}}, false},
      {"schemas from another folder",
       {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home.path().string()},
        {"GSETTINGS_SCHEMA_DIR", elsewhere.path().string()}},
       false},
      {"data folders without the schemas",
       {{"GSETTINGS_BACKEND", "keyfile"}, {"XDG_CONFIG_HOME", home.path().string()},
        {"XDG_DATA_DIRS", elsewhere.path().string()}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GioProxySettings::open(c.overrides) != nullptr, c.reached);
  }
}

// Values go back and forth between the two verbatim, so a snapshot taken one way is given back the
// other; and each read sees what another program wrote just before it.
TEST_F(GioProxySettingsTest, ReadsAndWritesTheSameTextsAsGsettings) {
  set("org.gnome.system.proxy.http", "host", "\"it's.proxy\"");
  set("org.gnome.system.proxy.http", "port", "3128");
  set("org.gnome.system.proxy", "ignore-hosts", "@as []");
  set("org.gnome.system.proxy", "mode", "'auto'");
  const auto settings = GioProxySettings::open(env);
  ASSERT_TRUE(settings);

  const auto listed = settings->listing();
  // The loop below looks up only the known items and would not notice an extra key, so the sizes
  // are compared first.
  ASSERT_EQ(listed.size(), kGnomeProxyItems.size());
  for (const auto& item : kGnomeProxyItems) {
    SCOPED_TRACE(item.item);
    EXPECT_EQ(listed.at(std::string(item.schema) + " " + item.key), get(item.schema, item.key));
  }
  // An empty list carries its type in the text, since a bare [] would not say what its elements
  // are.
  EXPECT_EQ(listed.at("org.gnome.system.proxy ignore-hosts"), "@as []");
  // A string with an apostrophe is printed in double quotes, so this fails if the text is rebuilt
  // with fixed single quotes.
  EXPECT_EQ(listed.at("org.gnome.system.proxy.http host"), "\"it's.proxy\"");

  const struct {
    const char* schema;
    const char* key;
    const char* value;
  } writes[] = {
      {"org.gnome.system.proxy.https", "host", "'127.0.0.1'"},
      {"org.gnome.system.proxy.https", "port", "21081"},
      {"org.gnome.system.proxy", "ignore-hosts", "['localhost', '::1']"},
      {"org.gnome.system.proxy", "mode", "'manual'"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(std::string(w.schema) + " " + w.key);
    settings->set(w.schema, w.key, w.value);
    // The child reads as soon as set() has returned, so this also fails if set() comes back before
    // the store has the value.
    EXPECT_EQ(get(w.schema, w.key), w.value);
  }
  EXPECT_EQ(get("org.gnome.system.proxy.http", "host"), "\"it's.proxy\"");  // the writes kept the rest

  set("org.gnome.system.proxy", "mode", "'none'");
  // This same object last wrote 'manual', so 'none' can only come from reading the store again
  // after the other program's write.
  EXPECT_EQ(settings->listing().at("org.gnome.system.proxy mode"), "'none'");
}

// The rows fail in different ways: 70000 is an integer outside the port's range, '3128', 3128 and
// 'localhost' have the wrong type for their keys, 'sometimes' is a string but no known mode, and
// 'manual without its closing quote does not parse.
TEST_F(GioProxySettingsTest, AValueThatDoesNotFitItsKeyFailsAndWritesNothing) {
  const struct {
    const char* schema;
    const char* key;
    const char* value;
  } cases[] = {
      {"org.gnome.system.proxy.http", "port", "70000"},
      {"org.gnome.system.proxy.http", "port", "'3128'"},
      {"org.gnome.system.proxy.http", "host", "3128"},
      {"org.gnome.system.proxy", "mode", "'sometimes'"},
      {"org.gnome.system.proxy", "ignore-hosts", "'localhost'"},
      {"org.gnome.system.proxy", "mode", "'manual"},
  };
  const auto settings = GioProxySettings::open(env);
  ASSERT_TRUE(settings);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    // Read through gsettings rather than the object under test, so the comparison after the failed
    // write does not depend on that object.
    const std::string before = get(c.schema, c.key);
    try {
      settings->set(c.schema, c.key, c.value);
      ADD_FAILURE() << "the write succeeded";
    } catch (const SystemProxyException& e) {
      // rfind with position 0 can match only at the very start, so a result of 0 means the message
      // begins with this prefix. The wording that follows it is left open.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("Linux set ") + c.schema + " " + c.key + " failed: GIO: ", 0), 0u)
          << e.what();
    }
    EXPECT_EQ(get(c.schema, c.key), before);
  }
}

}  // namespace
}  // namespace kq
