// The real program ended mid-session: bramo, signed in against the local test panel, connects in
// system-proxy mode when a tray host clicks its connect item over a private session bus, and points
// GNOME (gsettings, keyfile backend) and KDE (kioslaverc) of its own private home at its listeners.
// It is then killed (SIGKILL, bramo alone: the engine it started must end with it) after the apply,
// at one of the apply's writes or at one of the disconnect's restore writes, or asked to end
// (SIGTERM); its next start, signed in or not, must give the user's own values back exactly and
// drop the stored record, with no engine of the killed run left.
#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtDBus/QDBusArgument>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/system_route/desktop_proxy_state.h"
#include "tools/test_support/bramo_program.h"
#include "tools/test_support/debug_log_lines.h"
#include "tools/test_support/panel_settings_file.h"
#include "tools/test_support/private_bus.h"
#include "tools/test_support/process_tree.h"
#include "tools/test_support/spawned_tool.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/test_panel.h"
#include "tools/test_support/tray_host.h"
#include "tools/test_support/wait.h"
#include "tools/test_support/x_input.h"
#include "tools/test_support/xvfb.h"

namespace kq {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNodeUuid = "3c8f6a2e-5b1d-4e7a-9f0c-2d4b6e8a1c3f";
// The secure store's entry (in the preferences) that holds the saved session with the identity keys.
constexpr const char* kSavedSessionEntry = "secure_security_client_identity_key_bundle";

using test::busCall;
using test::busProperty;
using test::descendantsOf;
using test::procStat;

struct ToolResult {
  int exitCode = -1;
  std::string out;
};

ToolResult runTool(const QString& program, const QStringList& arguments, const QStringList& environment) {
  const test::ToolRun run = test::runTool(program, arguments, environment, 10s, {.mergeErrors = false});
  if (!run.ended) return {};
  return {run.exitCode, run.output.toStdString()};
}

// In one read: the waits read the store and the settings files at every tick.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  const fs::path partial = path.string() + ".new";
  std::ofstream(partial, std::ios::trunc) << text;
  fs::rename(partial, path);
}

int freeLoopbackPort(std::set<int>& taken) {
  for (;;) {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) return 0;
    const int port = server.serverPort();
    if (taken.insert(port).second) return port;
  }
}

bool accepts(int port) {
  QTcpSocket socket;
  socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(port));
  return socket.waitForConnected(200);
}

// The desktop's proxy settings as its own tools print them: "gnome <schema> <key>" and "kde <key>".
using DesktopValues = std::map<std::string, std::string>;

constexpr std::array<std::pair<const char*, const char*>, 8> kGnomeKeys{{
    {"org.gnome.system.proxy", "mode"},
    {"org.gnome.system.proxy", "ignore-hosts"},
    {"org.gnome.system.proxy.http", "host"},
    {"org.gnome.system.proxy.http", "port"},
    {"org.gnome.system.proxy.https", "host"},
    {"org.gnome.system.proxy.https", "port"},
    {"org.gnome.system.proxy.socks", "host"},
    {"org.gnome.system.proxy.socks", "port"},
}};
constexpr std::array<const char*, 6> kKdeKeys{"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "ftpProxy",
                                              "NoProxyFor"};

// One write of the apply, in its order: GNOME's items (mode last), then KDE's keys (ProxyType last).
struct ApplyWrite {
  int number;
  const char* call;  // how the wrapper logged it, up to the value
};
constexpr ApplyWrite kApplyWrites[] = {
    {1, "gsettings set org.gnome.system.proxy.http host "},
    {2, "gsettings set org.gnome.system.proxy.http port "},
    {3, "gsettings set org.gnome.system.proxy.https host "},
    {4, "gsettings set org.gnome.system.proxy.https port "},
    {5, "gsettings set org.gnome.system.proxy.socks host "},
    {6, "gsettings set org.gnome.system.proxy.socks port "},
    {7, "gsettings set org.gnome.system.proxy ignore-hosts "},
    {8, "gsettings set org.gnome.system.proxy mode "},
    {9, "kwriteconfig5 --file kioslaverc --group Proxy Settings --key httpProxy "},
    {10, "kwriteconfig5 --file kioslaverc --group Proxy Settings --key httpsProxy "},
    {11, "kwriteconfig5 --file kioslaverc --group Proxy Settings --key socksProxy "},
    {12, "kwriteconfig5 --file kioslaverc --group Proxy Settings --key NoProxyFor "},
    {13, "kwriteconfig5 --file kioslaverc --group Proxy Settings --key ProxyType "},
};

class DesktopProxyStateProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(std::string_view(KQ_PANEL_SETTINGS_FILE).empty()) << "this build trusts no local panel";
    ASSERT_TRUE(bus_.running()) << "no private session bus";
    ASSERT_FALSE(x_.display().isEmpty()) << "Xvfb did not start";
    host_ = bus_.connect(QStringLiteral("tray-host"), QStringLiteral("org.kde.StatusNotifierWatcher"));
    ASSERT_TRUE(host_.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher_,
                                     QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));

    installProgram();
    for (const char* dir : {"runtime", "data", "config", "cache"}) {
      fs::create_directories(home_.path() / dir);
      fs::permissions(home_.path() / dir, fs::perms::owner_all);
    }
    fs::create_directories(tools_.path() / "bin");
    for (const char* tool : {"gsettings", "kwriteconfig5"}) {
      fs::copy_file(KQ_SETTINGS_TOOL_WRAPPER, tools_.path() / "bin" / tool);
      fs::permissions(tools_.path() / "bin" / tool, fs::perms::owner_all);
    }

    std::set<int> taken;
    httpPort_ = freeLoopbackPort(taken);
    socksPort_ = freeLoopbackPort(taken);
    const int serverPort = freeLoopbackPort(taken);
    ASSERT_NO_FATAL_FAILURE(startNodeServer(serverPort));

    panel_ = std::make_unique<test::TestPanel>();
    const std::string email = "proxy-" + randomHex() + "@example.test";
    const std::string password = "pw-" + randomHex() + randomHex();
    panel_->control("/users", {{"email", email}, {"password", password}, {"subscription", subscriptionOf(serverPort)}});
    panelSettings_ = std::make_unique<test::PanelSettingsFile>(*panel_, KQ_PANEL_SETTINGS_FILE);
    ASSERT_NO_FATAL_FAILURE(signIn(email, password));
    ASSERT_NO_FATAL_FAILURE(useListenerPorts());
    // The application library with a debug-log session begun as it loads: its lines, sealed in the
    // private home, tell which recovery ran.
    placeFile(KQ_DEBUG_LOG_SESSION_APP_PATH, install_.path() / "data" / "libapp.so");
    for (const auto& [from, to] : coreFiles_) placeFile(from, to);
  }

  void TearDown() override {
    killProgram();
    endLeftovers();
    if (node_.state() != QProcess::NotRunning) {
      node_.kill();
      node_.waitForFinished(5000);
    }
  }

  // bramo beside the build's data folder: its application library, the engine and the assets; the
  // stand-in core with its signature comes once the user is signed in (a sign-in with the core
  // loaded trips a fault of the device key registration that is not this test's subject). The
  // library starts as the walk that signs in.
  void installProgram() {
    const fs::path built = fs::path(KQ_APP_PATH).parent_path();
    fs::create_directories(install_.path() / "data");
    fs::copy_file(KQ_BRAMO_PATH, install_.path() / "bramo");
    for (const auto& entry : fs::recursive_directory_iterator(built)) {
      const fs::path relative = fs::relative(entry.path(), built);
      if (relative == "libapp.so") continue;
      if (relative.filename().string().rfind("libzuvavoroz.so", 0) == 0) {
        coreFiles_.emplace_back(entry.path(), install_.path() / "data" / relative);
        continue;
      }
      if (entry.is_directory()) {
        fs::create_directories(install_.path() / "data" / relative);
      } else {
        placeFile(entry.path(), install_.path() / "data" / relative);
      }
    }
    placeFile(KQ_SHELL_WALK_APP_PATH, install_.path() / "data" / "libapp.so");
  }

  // The program takes its libraries only from inside its own folder: a hard link where the build
  // shares the file system, a copy elsewhere.
  static void placeFile(const fs::path& from, const fs::path& to) {
    std::error_code failed;
    fs::remove(to, failed);
    fs::create_hard_link(from, to, failed);
    if (failed) fs::copy_file(from, to);
  }

  // A vmess server on loopback: the node the panel's subscription names.
  void startNodeServer(int port) {
    const nlohmann::ordered_json inbound = {{"listen", "127.0.0.1"},
                                            {"port", port},
                                            {"protocol", "vmess"},
                                            {"settings", {{"clients", {{{"id", kNodeUuid}, {"alterId", 0}}}}}}};
    const nlohmann::ordered_json config = {{"log", {{"loglevel", "warning"}}},
                                           {"inbounds", nlohmann::ordered_json::array({inbound})},
                                           {"outbounds", {{{"protocol", "freedom"}}}}};
    node_.setProcessChannelMode(QProcess::MergedChannels);
    node_.start(QStringLiteral("/usr/bin/v2ray"), {QStringLiteral("-config"), QStringLiteral("stdin:")});
    ASSERT_TRUE(node_.waitForStarted(5000)) << "v2ray is missing";
    node_.write(QByteArray::fromStdString(config.dump()));
    node_.closeWriteChannel();
    ASSERT_TRUE(test::waitUntil([&] { return node_.state() != QProcess::Running || accepts(port); }, 10s) &&
                node_.state() == QProcess::Running)
        << node_.readAll().constData();
  }

  static std::string subscriptionOf(int serverPort) {
    const nlohmann::ordered_json link = {{"v", "2"},          {"ps", "proxy-state-node"}, {"add", "127.0.0.1"},
                                         {"port", std::to_string(serverPort)}, {"id", kNodeUuid}, {"aid", "0"},
                                         {"net", "tcp"},       {"type", "none"},           {"tls", ""}};
    const QByteArray share = "vmess://" + QByteArray::fromStdString(link.dump()).toBase64();
    return (share + "\n").toBase64().toStdString();
  }

  static std::string randomHex() { return QString::number(QRandomGenerator::system()->generate64(), 16).toStdString(); }

  // The settings tools' environment: the keyfile GNOME backend and KDE files of the private home.
  QStringList settingsEnvironment() const {
    return {QStringLiteral("PATH=/usr/bin:/bin"), QStringLiteral("HOME=") + at(""),
            QStringLiteral("XDG_CONFIG_HOME=") + at("config"), QStringLiteral("GSETTINGS_BACKEND=keyfile"),
            QStringLiteral("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kq-session")};
  }
  QString at(const char* dir) const { return QString::fromStdString((home_.path() / dir).string()); }

  void gsettingsSet(const char* schema, const char* key, const std::string& value) {
    const ToolResult r = runTool(QStringLiteral("/usr/bin/gsettings"),
                                 {QStringLiteral("set"), QString::fromLatin1(schema), QString::fromLatin1(key),
                                  QString::fromStdString(value)},
                                 settingsEnvironment());
    ASSERT_EQ(r.exitCode, 0) << "gsettings set " << schema << " " << key << " " << value;
  }
  void kdeSet(const char* key, const std::string& value) {
    QStringList arguments{QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"),
                          QStringLiteral("Proxy Settings"), QStringLiteral("--key"), QString::fromLatin1(key)};
    arguments << (value.empty() ? QStringLiteral("--delete") : QString::fromStdString(value));
    ASSERT_EQ(runTool(QStringLiteral("/usr/bin/kwriteconfig5"), arguments, settingsEnvironment()).exitCode, 0) << key;
  }

  // The files the settings tools read: the keyfile backend's and KDE's.
  std::string settingsFiles() const {
    const fs::path config = home_.path() / "config";
    return readFile(config / "glib-2.0" / "settings" / "keyfile") + '\0' + readFile(config / "kioslaverc");
  }

  // What the settings tools answer. The waits poll this, and each look runs a tool per key: so the
  // tools run again only once a file they read has changed.
  DesktopValues desktopValues() const {
    const std::string files = settingsFiles();
    if (!valuesRead_.empty() && files == valuesFiles_) return valuesRead_;
    DesktopValues values = readDesktopValues();
    // Kept only when nothing was written while the tools read.
    if (settingsFiles() == files) {
      valuesFiles_ = files;
      valuesRead_ = values;
    }
    return values;
  }

  DesktopValues readDesktopValues() const {
    DesktopValues values;
    for (const auto& [schema, key] : kGnomeKeys) {
      const ToolResult r = runTool(QStringLiteral("/usr/bin/gsettings"),
                                   {QStringLiteral("get"), QString::fromLatin1(schema), QString::fromLatin1(key)},
                                   settingsEnvironment());
      values[std::string("gnome ") + schema + " " + key] = r.exitCode == 0 ? r.out : "(unreadable)";
    }
    for (const char* key : kKdeKeys) {
      const ToolResult r = runTool(QStringLiteral("/usr/bin/kreadconfig5"),
                                   {QStringLiteral("--file"), QStringLiteral("kioslaverc"), QStringLiteral("--group"),
                                    QStringLiteral("Proxy Settings"), QStringLiteral("--key"), QString::fromLatin1(key)},
                                   settingsEnvironment());
      values[std::string("kde ") + key] = r.exitCode == 0 ? r.out : "(unreadable)";
    }
    return values;
  }

  // The user's own proxy: GNOME switched to a manual proxy of theirs, KDE with a proxy they keep
  // configured but switched off, and a bypass list on each.
  DesktopValues seedUserValues() {
    gsettingsSet("org.gnome.system.proxy", "mode", "'manual'");
    gsettingsSet("org.gnome.system.proxy", "ignore-hosts", "['localhost', '*.corp.example', '10.0.0.0/8']");
    gsettingsSet("org.gnome.system.proxy.http", "host", "'proxy.corp.example'");
    gsettingsSet("org.gnome.system.proxy.http", "port", "3128");
    gsettingsSet("org.gnome.system.proxy.https", "host", "'secure.corp.example'");
    gsettingsSet("org.gnome.system.proxy.https", "port", "3129");
    gsettingsSet("org.gnome.system.proxy.socks", "host", "''");
    gsettingsSet("org.gnome.system.proxy.socks", "port", "0");
    kdeSet("ProxyType", "0");
    kdeSet("httpProxy", "http://cache.lan 8080");
    kdeSet("httpsProxy", "http://cache.lan:8443");
    kdeSet("socksProxy", "");
    kdeSet("ftpProxy", "");
    kdeSet("NoProxyFor", "localhost,.lan,192.168.0.0/16");
    return desktopValues();
  }

  QStringList programEnvironment() const {
    return test::privateHomeEnvironment(
        home_.path(),
        {QStringLiteral("PATH=") + QString::fromStdString((tools_.path() / "bin").string()) +
             QStringLiteral(":/usr/bin:/bin"),
         QStringLiteral("XDG_CURRENT_DESKTOP=KDE"), QStringLiteral("GSETTINGS_BACKEND=keyfile"),
         QStringLiteral("QT_QPA_PLATFORM=xcb"), QStringLiteral("DISPLAY=") + x_.display(),
         QStringLiteral("DBUS_SESSION_BUS_ADDRESS=") + bus_.address(),
         QStringLiteral("KQ_TEST_SETTINGS_TOOL_DIR=") + QString::fromStdString(tools_.path().string()),
         QStringLiteral("KQ_TEST_SETTINGS_TOOL_REAL_DIR=/usr/bin"),
         test::debugLogKeyEnvironment(logKey_)});
  }

  void start(const QStringList& extraEnv = {}) {
    output_.clear();
    logMark_ = 0;
    logMark_ = logLines().size();
    itemsBefore_ = watcher_.registered.size();
    program_ = std::make_unique<QProcess>();
    program_->setEnvironment(programEnvironment() + extraEnv);
    program_->setProcessChannelMode(QProcess::MergedChannels);
    program_->start(QString::fromStdString((install_.path() / "bramo").string()), {});
    ASSERT_TRUE(program_->waitForStarted(5000));
  }

  // Matched again only as the output grows: a pattern over all of it at every tick costs more than
  // the program under test.
  bool waitForOutput(const QRegularExpression& line, std::chrono::seconds limit = 30s) {
    output_ += program_->readAll();
    bool found = line.match(QString::fromUtf8(output_)).hasMatch();
    if (!found) {
      test::waitUntil(
          [&] {
            const bool ended = program_->state() == QProcess::NotRunning;
            const QByteArray more = program_->readAll();
            if (more.isEmpty()) return ended;
            output_ += more;
            found = line.match(QString::fromUtf8(output_)).hasMatch();
            return ended || found;
          },
          limit);
    }
    return found;
  }
  bool waitForOutput(const char* text, std::chrono::seconds limit = 30s) {
    return waitForOutput(QRegularExpression(QRegularExpression::escape(QString::fromLatin1(text))), limit);
  }

  // The new user signs in as a user would; the walk then ends the program and leaves the session saved.
  void signIn(const std::string& email, const std::string& password) {
    start({QStringLiteral("KQ_TEST_SHELL_WALK=1")});
    const QRegularExpression form(
        QStringLiteral(R"(\[ShellWalk\] sign-in shown (email=\S+ password=\S+ submit=\S+)\n)"));
    ASSERT_TRUE(waitForOutput(form)) << output_.constData();
    ASSERT_NO_FATAL_FAILURE(test::signInThrough(x_, form.match(QString::fromUtf8(output_)).captured(1), email, password));
    ASSERT_TRUE(waitForOutput("[ShellWalk] done", 120s)) << output_.constData();
    ASSERT_TRUE(program_->waitForFinished(20000)) << output_.constData();
    output_ += program_->readAll();
    ASSERT_EQ(program_->exitCode(), 0) << output_.constData();
  }

  std::optional<fs::path> preferencesFile() const {
    // Where it was found, while it is there: the waits look at it at every tick.
    if (!preferencesPath_.empty() && fs::exists(preferencesPath_)) return preferencesPath_;
    for (const auto& entry : fs::recursive_directory_iterator(home_.path() / "data"))
      if (entry.path().filename() == "shared_preferences.json") return preferencesPath_ = entry.path();
    return std::nullopt;
  }
  // Parsed again only when its text changed.
  const nlohmann::json& preferences() const {
    const auto file = preferencesFile();
    std::string text = file ? readFile(*file) : std::string();
    if (!preferencesParsed_ || file.has_value() != preferencesFound_ || text != preferencesText_) {
      preferencesRead_ = file ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json::object();
      preferencesText_ = std::move(text);
      preferencesFound_ = file.has_value();
      preferencesParsed_ = true;
    }
    return preferencesRead_;
  }

  // The listeners on ports of this test's own, so parallel tests never meet them.
  void useListenerPorts() {
    const auto file = preferencesFile();
    ASSERT_TRUE(file) << "the signed-in program saved no preferences";
    nlohmann::json document = nlohmann::json::parse(readFile(*file));
    document["settings_local_http_port"] = httpPort_;
    document["settings_local_socks_port"] = socksPort_;
    writeFile(*file, document.dump());
  }

  // Once the shown shell's tray offers the item of `label`, clicks it as the tray host does.
  void clickTrayItem(const QString& label) {
    ASSERT_TRUE(test::waitUntil([&] { return watcher_.registered.size() > itemsBefore_; }, 30s))
        << "no tray item registered\n"
        << output_.constData();
    const QString item = watcher_.registered.constLast();
    const QString itemPath = QStringLiteral("/StatusNotifierItem");
    const QString itemInterface = QStringLiteral("org.kde.StatusNotifierItem");
    QString menuPath;
    int itemId = -1;
    const bool offered = test::waitUntil(
        [&] {
          output_ += program_->readAll();
          if (menuPath.isEmpty())
            menuPath = busProperty(host_, item, itemPath, itemInterface, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
          if (menuPath.isEmpty()) return false;
          const QDBusMessage layout = busCall(host_, item, menuPath, QStringLiteral("com.canonical.dbusmenu"),
                                              QStringLiteral("GetLayout"), {0, -1, QStringList()});
          if (layout.type() != QDBusMessage::ReplyMessage || layout.arguments().size() < 2) return false;
          std::vector<test::MenuEntry> entries;
          test::readMenuLayout(layout.arguments().at(1).value<QDBusArgument>(), entries);
          for (const test::MenuEntry& entry : entries)
            if (entry.label == label) itemId = entry.id;
          return itemId >= 0;
        },
        40s);
    ASSERT_TRUE(offered) << "the tray offers no item " << label.toStdString() << "\n" << output_.constData();
    busCall(host_, item, menuPath, QStringLiteral("com.canonical.dbusmenu"), QStringLiteral("Event"),
            {itemId, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QString())), 0u});
  }

  void clickTrayConnect() { clickTrayItem(QStringLiteral("Connect")); }

  // SIGKILL for bramo alone, as a crash or the OOM killer ends it. Gives the names of what it had
  // started; those are remembered, so what outlives it is found.
  std::set<std::string> killProgram() {
    std::set<std::string> names;
    if (!program_ || program_->state() == QProcess::NotRunning) return names;
    const auto children = descendantsOf(static_cast<pid_t>(program_->processId()));
    ::kill(static_cast<pid_t>(program_->processId()), SIGKILL);
    program_->waitForFinished(5000);
    output_ += program_->readAll();
    for (const auto& [pid, name] : children) {
      names.insert(name);
      started_.emplace(pid, name);
    }
    return names;
  }

  // Within 2 s of its host's end no engine it started is left, and the listeners are free.
  void expectNoEngineLeft() {
    const auto engines = [&] {
      std::vector<pid_t> left;
      for (const auto& [pid, name] : started_)
        if (name == "xray" && procStat(pid)) left.push_back(pid);
      return left;
    };
    EXPECT_TRUE(test::waitUntil([&] { return engines().empty() && !accepts(httpPort_) && !accepts(socksPort_); }, 2s))
        << "left running: " << testing::PrintToString(engines())
        << "\n" << runTool(QStringLiteral("/usr/bin/ss"), {QStringLiteral("-ltnp")}, {}).out;
  }

  // What the program started and its end left behind, once a test has failed on it: not left to
  // the next test.
  void endLeftovers() {
    for (const auto& [pid, name] : started_)
      if (procStat(pid)) ::kill(pid, SIGKILL);
    started_.clear();
  }

  // The program's log lines since the last start.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines = test::debugLogLines(home_.path(), logKey_);
    // A file emptied since (it is once it grows large) holds only lines of this run.
    if (lines.size() >= logMark_) lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(logMark_));
    return lines;
  }
  bool logged(const std::string& text) const {
    for (const std::string& line : logLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }
  std::string allLogText() const {
    std::string text;
    for (const std::string& line : logLines()) text += line + "\n";
    return text;
  }
  std::string logText() const {
    std::string text;
    for (const std::string& line : logLines())
      if (line.find("Proxy") != std::string::npos || line.find("proxy") != std::string::npos) text += line + "\n";
    return text;
  }

  void resetWrites(int blockAt) {
    fs::remove(tools_.path() / "blocked");
    writeFile(tools_.path() / "count", "0\n");
    writeFile(tools_.path() / "writes", "");
    writeFile(tools_.path() / "block", std::to_string(blockAt) + "\n");
  }
  std::vector<std::string> writesLogged() const {
    std::vector<std::string> lines;
    std::ifstream in(tools_.path() / "writes");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  bool recordGone() const {
    const nlohmann::json& prefs = preferences();
    return prefs.is_object() && !prefs.contains(DesktopProxyState::kStateKey) &&
           !prefs.contains(DesktopProxyState::kOwnerKey) && !prefs.contains(DesktopProxyState::kLegacySnapshotKey);
  }

  // The saved session lost before the next start (the entry that held it gone from the store), so
  // that start stays on the sign-in screen and builds no shell.
  void dropSavedSession() {
    const auto file = preferencesFile();
    ASSERT_TRUE(file);
    nlohmann::json document = nlohmann::json::parse(readFile(*file));
    ASSERT_EQ(document.erase(kSavedSessionEntry), 1u) << "no saved session to drop";
    writeFile(*file, document.dump());
  }

  enum class NextStart { signedIn, signedOut };

  // The next start, with no write blocked: the user's values back, the record gone.
  void expectRecoveredOnRestart(const DesktopValues& user, NextStart next = NextStart::signedIn) {
    resetWrites(0);
    if (next == NextStart::signedOut) {
      ASSERT_NO_FATAL_FAILURE(dropSavedSession());
    }
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_TRUE(test::waitUntil(
        [&] {
          output_ += program_->readAll();
          return recordGone();
        },
        40s))
        << "the stored record stays\n" << output_.constData() << logText();
    const DesktopValues now = desktopValues();
    for (const auto& [key, value] : user) EXPECT_EQ(now.at(key), value) << key;
    EXPECT_TRUE(test::waitUntil([&] { return logged("[MirdCore] Recovering desktop proxy state from previous session"); },
                                10s))
        << logText();
    if (next == NextStart::signedOut) {
      EXPECT_TRUE(test::waitUntil([&] { return logged("| startup.unauthenticated"); }, 30s)) << allLogText();
    }
    EXPECT_EQ(program_->state(), QProcess::Running) << output_.constData();
  }

  // The shown shell connected, both desktops pointed at its HTTP listener.
  void connectAndWaitForTheApply() {
    ASSERT_NO_FATAL_FAILURE(clickTrayConnect());
    const std::string port = std::to_string(httpPort_);
    const auto pointedAtListener = [&] {
      output_ += program_->readAll();
      DesktopValues v = desktopValues();
      return v["gnome org.gnome.system.proxy mode"] == "'manual'\n" &&
             v["gnome org.gnome.system.proxy.http host"] == "'127.0.0.1'\n" &&
             v["gnome org.gnome.system.proxy.http port"] == port + "\n" &&
             v["gnome org.gnome.system.proxy.https port"] == port + "\n" && v["kde ProxyType"] == "1\n" &&
             v["kde httpProxy"] == "http://127.0.0.1 " + port + "\n" &&
             v["kde httpsProxy"] == "http://127.0.0.1 " + port + "\n";
    };
    ASSERT_TRUE(test::waitUntil(pointedAtListener, 60s)) << output_.constData();
    ASSERT_TRUE(test::waitUntil([&] { return accepts(httpPort_); }, 20s)) << "the HTTP listener is not up";
  }

  // Waits until the write numbered in .../block has stopped before it is made.
  void waitForBlockedWrite() {
    ASSERT_TRUE(test::waitUntil(
        [&] {
          output_ += program_->readAll();
          return fs::exists(tools_.path() / "blocked");
        },
        60s))
        << output_.constData();
  }

  // Disconnects from the tray and waits for the blocked write. A tray menu rebuilt between its read
  // and the click loses the click: when no restore write has begun within 20 s, it is made again.
  void disconnectUntilBlockedWrite() {
    for (int attempt = 0; attempt < 3; ++attempt) {
      ASSERT_NO_FATAL_FAILURE(clickTrayItem(QStringLiteral("Disconnect")));
      const bool begun = test::waitUntil(
          [&] {
            output_ += program_->readAll();
            return fs::exists(tools_.path() / "blocked") || !writesLogged().empty();
          },
          20s);
      if (begun) break;
    }
    ASSERT_NO_FATAL_FAILURE(waitForBlockedWrite());
  }

  test::PrivateBus bus_;
  test::Xvfb x_{QStringLiteral("1920x1080x24")};
  QDBusConnection host_{QStringLiteral("unset")};
  test::FakeStatusNotifierWatcher watcher_;
  test::TempDir install_;
  test::TempDir home_;
  test::TempDir tools_;
  QProcess node_;
  std::unique_ptr<test::TestPanel> panel_;
  std::unique_ptr<test::PanelSettingsFile> panelSettings_;
  std::vector<std::pair<fs::path, fs::path>> coreFiles_;
  const test::DebugLogKey logKey_ = test::countingDebugLogKey(0x51);
  std::size_t logMark_ = 0;
  mutable std::string valuesFiles_;
  mutable DesktopValues valuesRead_;
  mutable fs::path preferencesPath_;
  mutable bool preferencesParsed_ = false;
  mutable bool preferencesFound_ = false;
  mutable std::string preferencesText_;
  mutable nlohmann::json preferencesRead_;
  std::unique_ptr<QProcess> program_;
  std::map<pid_t, std::string> started_;
  QByteArray output_;
  qsizetype itemsBefore_ = 0;
  int httpPort_ = 0;
  int socksPort_ = 0;
};

// Connected with both desktops pointed at the HTTP listener, the record stored; bramo killed, its
// engine gone with it; the next start gives both desktops back and drops the record.
TEST_F(DesktopProxyStateProcess, KilledAfterTheApplyTheNextStartGivesBothDesktopsBack) {
  const DesktopValues user = seedUserValues();
  resetWrites(0);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connectAndWaitForTheApply());

  // The record names our listeners and holds each desktop's own values.
  const nlohmann::json prefs = preferences();
  ASSERT_TRUE(prefs.contains(DesktopProxyState::kStateKey)) << prefs.dump(1);
  const nlohmann::json record = nlohmann::json::parse(prefs[DesktopProxyState::kStateKey].get<std::string>());
  EXPECT_EQ(record["owner"]["platform"], "linux");
  EXPECT_EQ(record["owner"]["httpPort"], httpPort_);
  EXPECT_EQ(record["snapshot"]["linux"]["gnome"]["http_host"], "'proxy.corp.example'");
  EXPECT_EQ(record["snapshot"]["linux"]["kde"]["httpProxy"], "http://cache.lan 8080");

  // Every write of the apply, in order: the list the kill-at-each-write table covers.
  std::vector<std::string> writes = writesLogged();
  ASSERT_EQ(writes.size(), std::size(kApplyWrites)) << testing::PrintToString(writes);
  for (const ApplyWrite& w : kApplyWrites) EXPECT_EQ(writes[w.number - 1].rfind(w.call, 0), 0u) << writes[w.number - 1];

  const std::set<std::string> started = killProgram();
  EXPECT_TRUE(started.count("xray")) << "no engine was running: " << testing::PrintToString(started);
  expectNoEngineLeft();
  ASSERT_NO_FATAL_FAILURE(expectRecoveredOnRestart(user));
}

// Killed at each write of the apply (before that write is made, the ones before it made); each
// next start gives both desktops back and drops the record.
TEST_F(DesktopProxyStateProcess, KilledAtEachApplyWriteTheNextStartGivesBothDesktopsBack) {
  ASSERT_NO_FATAL_FAILURE(start());
  for (const ApplyWrite& w : kApplyWrites) {
    SCOPED_TRACE("killed at write " + std::to_string(w.number) + ": " + w.call);
    const DesktopValues user = seedUserValues();
    resetWrites(w.number);
    ASSERT_NO_FATAL_FAILURE(clickTrayConnect());
    ASSERT_NO_FATAL_FAILURE(waitForBlockedWrite());
    const std::vector<std::string> writes = writesLogged();
    ASSERT_EQ(writes.size(), static_cast<std::size_t>(w.number));
    EXPECT_EQ(writes.back().rfind(w.call, 0), 0u) << writes.back();
    const std::set<std::string> started = killProgram();
    EXPECT_TRUE(started.count("xray")) << "no engine was running: " << testing::PrintToString(started);
    expectNoEngineLeft();
    ASSERT_FALSE(HasFailure()) << "a later row would meet what this one left";
    ASSERT_NO_FATAL_FAILURE(expectRecoveredOnRestart(user));
  }
}

// Killed during the connect with GNOME pointed at the listener and KDE not yet; the next start is
// signed out (its saved session lost), so no shell is built: the start-up itself gives both
// desktops back.
TEST_F(DesktopProxyStateProcess, KilledDuringTheConnectTheNextStartSignedOutGivesBothDesktopsBack) {
  const DesktopValues user = seedUserValues();
  resetWrites(9);  // KDE's first write: GNOME's are all made
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(clickTrayConnect());
  ASSERT_NO_FATAL_FAILURE(waitForBlockedWrite());
  EXPECT_EQ(desktopValues()["gnome org.gnome.system.proxy.http host"], "'127.0.0.1'\n");
  killProgram();
  expectNoEngineLeft();
  ASSERT_NO_FATAL_FAILURE(expectRecoveredOnRestart(user, NextStart::signedOut));
}

// The disconnect's restore, write by write: one full round names the writes, then bramo is killed
// at each of them (before it is made, the ones before it made); each next start gives both
// desktops back and drops the record.
TEST_F(DesktopProxyStateProcess, KilledAtEachRestoreWriteTheNextStartGivesBothDesktopsBack) {
  DesktopValues user = seedUserValues();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_NO_FATAL_FAILURE(connectAndWaitForTheApply());
  resetWrites(0);
  ASSERT_NO_FATAL_FAILURE(clickTrayItem(QStringLiteral("Disconnect")));
  ASSERT_TRUE(test::waitUntil(
      [&] {
        output_ += program_->readAll();
        return recordGone() && !accepts(httpPort_);
      },
      40s))
      << output_.constData() << logText();
  const std::vector<std::string> restoreWrites = writesLogged();
  ASSERT_FALSE(restoreWrites.empty());
  EXPECT_EQ(desktopValues(), user);

  for (std::size_t n = 1; n <= restoreWrites.size(); ++n) {
    SCOPED_TRACE("killed at restore write " + std::to_string(n) + ": " + restoreWrites[n - 1]);
    user = seedUserValues();
    resetWrites(0);
    ASSERT_NO_FATAL_FAILURE(connectAndWaitForTheApply());
    resetWrites(static_cast<int>(n));
    ASSERT_NO_FATAL_FAILURE(disconnectUntilBlockedWrite());
    EXPECT_EQ(writesLogged().back(), restoreWrites[n - 1]);
    killProgram();
    expectNoEngineLeft();
    ASSERT_FALSE(HasFailure()) << "a later row would meet what this one left";
    ASSERT_NO_FATAL_FAILURE(expectRecoveredOnRestart(user));
  }
}

// Asked to end while connected (SIGTERM, as a session logout or a service manager does): bramo runs
// its quit, gives both desktops back, ends its engine and exits on its own.
TEST_F(DesktopProxyStateProcess, TerminatedWhileConnectedItGivesBothDesktopsBackAndLeavesNoEngine) {
  const DesktopValues user = seedUserValues();
  resetWrites(0);
  // Its exit leaves tasks suspended on the event loop, whose frames the leak check would count
  // against the exit code; this test is about what the program gives back.
  ASSERT_NO_FATAL_FAILURE(start({QStringLiteral("ASAN_OPTIONS=") + qEnvironmentVariable("ASAN_OPTIONS") +
                                 QStringLiteral(":detect_leaks=0")}));
  ASSERT_NO_FATAL_FAILURE(connectAndWaitForTheApply());
  const auto engines = descendantsOf(static_cast<pid_t>(program_->processId()));
  for (const auto& [pid, name] : engines) started_.emplace(pid, name);

  ASSERT_EQ(::kill(static_cast<pid_t>(program_->processId()), SIGTERM), 0);
  ASSERT_TRUE(program_->waitForFinished(45000)) << "still running after SIGTERM\n" << output_.constData();
  output_ += program_->readAll();
  EXPECT_EQ(program_->exitStatus(), QProcess::NormalExit) << output_.constData();
  EXPECT_EQ(program_->exitCode(), 0) << output_.right(4000).constData();
  EXPECT_EQ(desktopValues(), user);
  EXPECT_TRUE(recordGone()) << preferences().dump(1);
  expectNoEngineLeft();
  EXPECT_TRUE(logged("[TrayQuit] SIGTERM received")) << logText();
}

}  // namespace
}  // namespace kq

