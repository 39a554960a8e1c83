#include "client/system_route/gio_proxy_settings.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/system_route/desktop_proxy_backend.h"
#include "client/system_route/system_proxy_ops.h"

namespace kq {
namespace {

template <typename T>
struct ObjectUnref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <typename T>
using Object = std::unique_ptr<T, ObjectUnref<T>>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

struct KeyUnref {
  void operator()(GSettingsSchemaKey* key) const { g_settings_schema_key_unref(key); }
};

// A main context of the calling thread's own for one call: the keyfile backend's file monitors and
// the settings' change signals attach to it rather than to the UI thread's loop, which would run
// them beside the worker. Made first and gone last, so the call's objects are gone before it.
class OwnContext {
 public:
  OwnContext() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
  ~OwnContext() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }
  OwnContext(const OwnContext&) = delete;
  OwnContext& operator=(const OwnContext&) = delete;

 private:
  GMainContext* context_;
};

const std::string* overrideOf(const ProcessEnvironment& overrides, const char* name) {
  const auto found = overrides.find(name);
  return found == overrides.end() ? nullptr : &found->second;
}

// An override that gives a variable another value than this process has, which GIO read (and
// keeps) from the process's own environment.
bool changes(const ProcessEnvironment& overrides, const char* name) {
  const std::string* value = overrideOf(overrides, name);
  const char* own = std::getenv(name);
  return value && (!own || *value != own);
}

bool changesAny(const ProcessEnvironment& overrides, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (changes(overrides, name)) return true;
  return false;
}

// The commands start the first gsettings on PATH. One that is not GLib's own tool (a wrapper that
// hands the call on to a host or a sandbox, say) may reach another store than GIO here does.
bool commandsRunGlibsOwnTool(const ProcessEnvironment& overrides) {
  const std::string* overridden = overrideOf(overrides, "PATH");
  const char* own = std::getenv("PATH");
  const std::string path = overridden ? *overridden : own ? own : "";
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const std::filesystem::path candidate = std::filesystem::path(path.substr(start, end - start)) / "gsettings";
    start = end + 1;
    if (candidate.parent_path().empty() || ::access(candidate.c_str(), X_OK) != 0) continue;
    std::error_code error;
    return std::filesystem::equivalent(candidate, KQ_GLIB_GSETTINGS, error);
  }
  return true;  // none: the commands reach nothing, GIO may
}

std::string setFailure(const std::string& schema, const std::string& key, const std::string& reason) {
  return "Linux set " + schema + " " + key + " failed: GIO: " + reason;
}

}  // namespace

struct GioProxySettings::Store {
  std::string keyfile;                // the keyfile backend's file, opened afresh for each call
  GSettingsBackend* shared = nullptr;  // else this process's default backend
  std::map<std::string, GSettingsSchema*> schemas;

  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() {
    for (const auto& [id, schema] : schemas) g_settings_schema_unref(schema);
    if (shared) g_object_unref(shared);
  }

  // A keyfile backend loads its file when made and afterwards follows it only through a file
  // monitor on the main loop, so a fresh one is the only sure read of what other programs wrote.
  Object<GSettingsBackend> backend() const {
    if (!keyfile.empty()) return Object<GSettingsBackend>(g_keyfile_settings_backend_new(keyfile.c_str(), "/", nullptr));
    return Object<GSettingsBackend>(G_SETTINGS_BACKEND(g_object_ref(shared)));
  }

  GSettingsSchema* schema(const std::string& id) const {
    const auto found = schemas.find(id);
    if (found == schemas.end()) throw ArgumentError("Unknown GNOME proxy schema " + id);
    return found->second;
  }
};

std::shared_ptr<const GioProxySettings> GioProxySettings::open(const ProcessEnvironment& overrides) {
  if (!commandsRunGlibsOwnTool(overrides)) return nullptr;
  // Where the schemas are looked for.
  if (changesAny(overrides, {"GSETTINGS_SCHEMA_DIR", "XDG_DATA_DIRS", "XDG_DATA_HOME", "HOME"})) return nullptr;
  const std::string* named = overrideOf(overrides, "GSETTINGS_BACKEND");
  const char* own = std::getenv("GSETTINGS_BACKEND");
  const std::string backendName = named ? *named : own ? own : "";

  auto store = std::make_unique<Store>();
  if (backendName == "keyfile") {
    const std::string* configHome = overrideOf(overrides, "XDG_CONFIG_HOME");
    const std::string config = configHome ? *configHome : g_get_user_config_dir();
    if (config.empty()) return nullptr;
    store->keyfile = config + "/glib-2.0/settings/keyfile";
  } else {
    // dconf finds its database, its session bus and its change flag through these.
    if (changesAny(overrides, {"GSETTINGS_BACKEND", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"}))
      return nullptr;
    store->shared = g_settings_backend_get_default();
    const char* type = G_OBJECT_TYPE_NAME(store->shared);
    if (std::strcmp(type, "GMemorySettingsBackend") == 0 || std::strcmp(type, "GNullSettingsBackend") == 0) return nullptr;
  }

  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  for (const auto& item : kGnomeProxyItems) {
    auto& schema = store->schemas[item.schema];
    if (!schema) schema = g_settings_schema_source_lookup(source, item.schema, TRUE);
    if (!schema || !g_settings_schema_has_key(schema, item.key)) return nullptr;
  }
  return std::make_shared<const GioProxySettings>(std::move(store));
}

namespace {

constexpr const char* kSteering[] = {"GSETTINGS_BACKEND", "GSETTINGS_SCHEMA_DIR", "XDG_CONFIG_HOME", "XDG_DATA_DIRS",
                                     "XDG_DATA_HOME", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS", "HOME"};

std::optional<std::string> processValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

GioProxySettings::GioProxySettings(std::unique_ptr<Store> store) : store_(std::move(store)) {
  for (const char* name : kSteering) steering_[name] = processValue(name);
}

bool GioProxySettings::stillTheCommandsStore() const {
  for (const auto& [name, value] : steering_)
    if (processValue(name.c_str()) != value) return false;
  return true;
}

GioProxySettings::~GioProxySettings() = default;

std::map<std::string, std::string> GioProxySettings::listing() const {
  const OwnContext context;
  const Object<GSettingsBackend> backend = store_->backend();
  std::map<std::string, Object<GSettings>> opened;
  std::map<std::string, std::string> out;
  for (const auto& item : kGnomeProxyItems) {
    auto& settings = opened[item.schema];
    if (!settings) settings.reset(g_settings_new_full(store_->schema(item.schema), backend.get(), nullptr));
    const Variant value(g_settings_get_value(settings.get(), item.key));
    gchar* printed = g_variant_print(value.get(), TRUE);  // as gsettings prints it: "@as []", not "[]"
    out[std::string(item.schema) + " " + item.key] = printed;
    g_free(printed);
  }
  return out;
}

void GioProxySettings::set(const std::string& schemaId, const std::string& key, const std::string& value) const {
  GSettingsSchema* schema = store_->schema(schemaId);
  if (!g_settings_schema_has_key(schema, key.c_str())) throw ArgumentError("Unknown GNOME proxy key " + key);
  const std::unique_ptr<GSettingsSchemaKey, KeyUnref> schemaKey(g_settings_schema_get_key(schema, key.c_str()));
  GError* error = nullptr;
  const Variant parsed(
      g_variant_parse(g_settings_schema_key_get_value_type(schemaKey.get()), value.c_str(), nullptr, nullptr, &error));
  if (!parsed) {
    const std::string reason = error->message;
    g_error_free(error);
    throw SystemProxyException(setFailure(schemaId, key, reason));
  }
  if (!g_settings_schema_key_range_check(schemaKey.get(), parsed.get()))
    throw SystemProxyException(setFailure(schemaId, key, "the value is outside the key's range"));

  const OwnContext context;
  const Object<GSettingsBackend> backend = store_->backend();
  const Object<GSettings> settings(g_settings_new_full(schema, backend.get(), nullptr));
  if (!g_settings_is_writable(settings.get(), key.c_str()))
    throw SystemProxyException(setFailure(schemaId, key, "the key is not writable"));
  if (!g_settings_set_value(settings.get(), key.c_str(), parsed.get()))
    throw SystemProxyException(setFailure(schemaId, key, "the settings refused the value"));
  // The keyfile backend has written its file already; dconf's service may still be writing.
  if (store_->shared) g_settings_sync();
}

}  // namespace kq
