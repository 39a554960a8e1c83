#pragma once
// A chat service over a temporary folder, a real preferences file and a scripted panel that
// answers the chat actions from a table and records every call.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/platform/preferences_store.h"
#include "client/support/cs_chat_service.h"
#include "tools/test_support/temp_dir.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct ScriptedChatPanel {
  using Json = nlohmann::ordered_json;
  std::vector<std::pair<std::string, Json>> calls;
  std::map<std::string, std::function<Json(const Json&)>> answers;

  QCoro::Task<Json> query(std::string action, Json params) {
    calls.emplace_back(action, params);
    auto it = answers.find(action);
    if (it == answers.end()) throw StateError("no answer for " + action);
    co_return it->second(params);
  }
  std::vector<Json> callsOf(const std::string& action) const {
    std::vector<Json> out;
    for (const auto& [name, params] : calls)
      if (name == action) out.push_back(params);
    return out;
  }
  std::size_t count(const std::string& action) const { return callsOf(action).size(); }
};

struct ChatFixture {
  using Json = nlohmann::ordered_json;
  TempDir dir;
  PreferencesStore prefs{dir.file("shared_preferences.json")};
  std::optional<std::string> user = std::string("42");
  std::string airport = "a1";
  std::int64_t login = 1;
  bool v3 = false;
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> downloads;
  std::optional<std::string> downloadAnswer;
  ScriptedChatPanel panel;
  CsChatService service{prefs, dir.path(), sources()};

  // Cache work nobody awaited (a remembered session, a saved page) still runs on a worker: the
  // wipe queued behind it returns once it is done, before the folder and the store go.
  ~ChatFixture() { test::waitFor(service.resetForAccountChange()); }

  CsChatSources sources() {
    CsChatSources s;
    s.accountUserId = [this] { return user; };
    s.loginGeneration = [this] { return login; };
    s.airportId = [this] { return airport; };
    s.query = [this](std::string action, Json params) { return panel.query(std::move(action), std::move(params)); };
    s.v3Images = [this] { return v3; };
    s.uploadImage = [](std::string, std::string bytes, std::int64_t) -> QCoro::Task<std::int64_t> {
      co_return static_cast<std::int64_t>(bytes.size());
    };
    s.downloadImage = [this](std::string uuid, std::int64_t seq, std::int64_t generation) {
      downloads.emplace_back(uuid, seq, generation);
      return answer(downloadAnswer);
    };
    return s;
  }
  static QCoro::Task<std::optional<std::string>> answer(std::optional<std::string> bytes) { co_return bytes; }

  std::filesystem::path root() const { return dir.path() / "cs_cache"; }
  std::string owner() const { return csOwnerDigest(airport, *user); }
  std::filesystem::path ownerDir() const { return root() / owner(); }
  void openAnswers(const std::string& uuid) {
    panel.answers["cs.open"] = [uuid](const Json&) { return Json{{"session_uuid", uuid}}; };
  }
};

}  // namespace kq::test
