#include "client/foundation/platform/preferences_store.h"

#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/foundation/errors/error_text.h"
#include "client/foundation/log/app_log.h"
#include "client/foundation/platform/app_paths.h"
#include "client/foundation/platform/atomic_file.h"

namespace kq {

struct PreferencesStore::Document {
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
};

namespace {

const char* typeName(const nlohmann::ordered_json& v) {
  if (v.is_string()) return "a string";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_integer()) return "an integer";
  if (v.is_number()) return "a number";
  if (v.is_array()) return "a list";
  if (v.is_null()) return "null";
  return "an object";
}

[[noreturn]] void wrongType(const std::string& key, const nlohmann::ordered_json& v, const char* wanted) {
  throw PreferencesTypeException("value of \"" + key + "\" is " + typeName(v) + ", not " + wanted);
}

// The parser's own messages quote file content, which may be sealed records; only the position
// is reported.
nlohmann::ordered_json parseDocument(const std::string& bytes, const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  auto bad = [&](const std::string& why) { return PreferencesFormatException(name + " " + why, file.string()); };
  if (bytes.empty()) throw bad("is empty");
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) throw bad("begins with a byte-order mark");
  nlohmann::ordered_json doc;
  try {
    doc = nlohmann::ordered_json::parse(bytes);
  } catch (const nlohmann::json::parse_error& e) {
    throw bad("is not valid JSON (byte " + std::to_string(e.byte) + ")");
  }
  if (!doc.is_object()) throw bad("does not hold a JSON object");
  return doc;
}

}  // namespace

PreferencesStore::PreferencesStore(std::filesystem::path file)
    : file_(std::move(file)), doc_(std::make_unique<Document>()) {}

PreferencesStore::~PreferencesStore() = default;

PreferencesStore& PreferencesStore::instance() {
  static PreferencesStore store(appSupportDir() / "shared_preferences.json");
  return store;
}

void PreferencesStore::readLocked() const {
  try {
    auto bytes = readFileBytes(file_);
    doc_->values = bytes ? parseDocument(*bytes, file_) : nlohmann::ordered_json::object();
    state_ = State::loaded;
    loadError_ = nullptr;
  } catch (...) {
    state_ = State::failed;
    loadError_ = std::current_exception();
    doc_->values = nlohmann::ordered_json::object();
    throw;
  }
}

void PreferencesStore::load() {
  std::lock_guard lock(mutex_);
  if (state_ != State::loaded) readLocked();
}

void PreferencesStore::reload() {
  std::lock_guard lock(mutex_);
  readLocked();
}

void PreferencesStore::ensureReadableLocked() const {
  if (state_ == State::unloaded) readLocked();
  if (state_ == State::failed) std::rethrow_exception(loadError_);
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  if (!it->is_string()) wrongType(key, *it, "a string");
  return it->get<std::string>();
}

std::optional<std::int64_t> PreferencesStore::getInt(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    wrongType(key, *it, "a 64-bit integer");
  if (!it->is_number_integer()) wrongType(key, *it, "an integer");
  return it->get<std::int64_t>();
}

std::optional<bool> PreferencesStore::getBool(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  if (!it->is_boolean()) wrongType(key, *it, "a boolean");
  return it->get<bool>();
}

std::optional<std::vector<std::string>> PreferencesStore::getStringList(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  auto it = doc_->values.find(key);
  if (it == doc_->values.end()) return std::nullopt;
  if (!it->is_array()) wrongType(key, *it, "a list of strings");
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& item : *it) {
    if (!item.is_string()) wrongType(key, *it, "a list of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

template <typename Change>
bool PreferencesStore::changeLocked(const std::string& key, const char* op, Change change) {
  if (state_ == State::unloaded) {
    try {
      readLocked();
    } catch (...) {
    }
  }
  if (state_ == State::failed) {
    appLog(std::string("[PreferencesStore] ") + op + " \"" + key + "\" refused: the store did not load: " +
           errorText(loadError_));
    return false;
  }
  try {
    nlohmann::ordered_json next = doc_->values;
    if (!change(next)) return true;  // nothing to change
    // Invalid UTF-8 in a value throws here, before anything is written.
    const std::string text = next.dump();
    if (file_.has_parent_path() && !std::filesystem::exists(file_.parent_path())) ensurePrivateDir(file_.parent_path());
    writeFileAtomic(file_, text, 0600);
    doc_->values = std::move(next);
    return true;
  } catch (...) {
    appLog(std::string("[PreferencesStore] ") + op + " \"" + key + "\" failed: " + errorText(std::current_exception()));
    return false;
  }
}

bool PreferencesStore::setString(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  return changeLocked(key, "setString", [&](nlohmann::ordered_json& doc) {
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::setInt(const std::string& key, std::int64_t value) {
  std::lock_guard lock(mutex_);
  return changeLocked(key, "setInt", [&](nlohmann::ordered_json& doc) {
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::setBool(const std::string& key, bool value) {
  std::lock_guard lock(mutex_);
  return changeLocked(key, "setBool", [&](nlohmann::ordered_json& doc) {
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::setStringList(const std::string& key, const std::vector<std::string>& value) {
  std::lock_guard lock(mutex_);
  return changeLocked(key, "setStringList", [&](nlohmann::ordered_json& doc) {
    doc[key] = value;
    return true;
  });
}

bool PreferencesStore::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  return changeLocked(key, "remove", [&](nlohmann::ordered_json& doc) { return doc.erase(key) > 0; });
}

bool PreferencesStore::contains(const std::string& key) const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  return doc_->values.contains(key);
}

std::vector<std::string> PreferencesStore::keys() const {
  std::lock_guard lock(mutex_);
  ensureReadableLocked();
  std::vector<std::string> out;
  out.reserve(doc_->values.size());
  for (const auto& item : doc_->values.items()) out.push_back(item.key());
  return out;
}

std::filesystem::path PreferencesStore::file() const { return file_; }

}  // namespace kq
