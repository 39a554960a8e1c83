/*
 * Loads the core library, binds its C entry points to function pointers and builds the compact
 * JSON configurations that tests hand to `begin`. The constructor does all the binding, so a
 * constructed CoreLibrary has each pointer set, and the text helpers can rely on `frs`.
 */
#include "native/zuvavoroz/testing/core_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <stdexcept>

namespace zuv::testing {

using json = nlohmann::ordered_json;

CoreLibrary::CoreLibrary() {
  // A test that ships the core elsewhere (copies carrying file capabilities) names that folder.
  const char* folder = std::getenv("KQ_CORE_LIBRARY_DIR");
  // An empty variable counts as unset and falls back to the build's folder.
  std::string path = std::string(folder && *folder ? folder : KQ_CORE_DATA_DIR) + "/libzuvavoroz.so";
  // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails at
  // load and not in the middle of a test.
  handle = dlopen(path.c_str(), RTLD_NOW);
  if (!handle) throw std::runtime_error(dlerror());
  begin = sym<int32_t (*)(const char*)>("dravi_begin");
  end = sym<int32_t (*)()>("dravi_end");
  state = sym<int32_t (*)()>("dravi_state");
  lifecycle = sym<int32_t (*)()>("dravi_lifecycle_state");
  qu = sym<int64_t (*)()>("dravi_qu");
  qd = sym<int64_t (*)()>("dravi_qd");
  ping = sym<int64_t (*)(const char*, uint32_t)>("dravi_ping");
  lastErrorFn = sym<char* (*)()>("dravi_last_error");
  capabilitiesFn = sym<char* (*)()>("dravi_capabilities");
  runtimeStatusFn = sym<char* (*)()>("dravi_runtime_status");
  setup = sym<int32_t (*)(const char*)>("dravi_setup");
  setFileLog = sym<int32_t (*)(int32_t)>("dravi_set_file_log_enabled");
  qlog = sym<char* (*)()>("dravi_qlog");
  frs = sym<void (*)(char*)>("dravi_frs");
  swapOutbound = sym<int32_t (*)(const char*)>("dravi_swap_outbound");
  swapOutbounds = sym<int32_t (*)(const char*)>("dravi_swap_outbounds");
  setActiveOutbound = sym<int32_t (*)(const char*)>("dravi_set_active_outbound");
  reloadRouting = sym<int32_t (*)(const char*)>("dravi_reload_routing");
  reloadRoutingFile = sym<int32_t (*)(const char*)>("dravi_reload_routing_file");
}

void* CoreLibrary::symbol(const char* name) {
  void* found = dlsym(handle, name);
  if (!found) throw std::runtime_error(std::string("missing ") + name);
  return found;
}

// Copies before releasing, and releases through the library's own `frs`, since the text came from
// the library. A null text gives an empty string.
std::string CoreLibrary::take(char* text) {
  std::string out = text ? text : "";
  if (text) frs(text);
  return out;
}

CoreLibrary& core() {
  // Built on the first call; if the constructor throws, the next call tries again.
  static CoreLibrary instance;
  return instance;
}

json sniffing() { return {{"e", true}, {"dov", {"http", "tls"}}}; }

// The routing rule finds its outbound by the tag "p0", so `proxy` must carry "t": "p0" itself;
// nothing here adds it.
json compactDocument(const json& proxy, int socksPort, int httpPort) {
  return {{"L", {{"lv", "warning"}}},
          {"D", {{"sv", {"localhost"}}}},
          {"I",
           {{{"t", "b1"}, {"p", socksPort}, {"l", "127.0.0.1"}, {"c", "b1"}, {"s", {{"au", "noauth"}, {"u", true}}}, {"sf", sniffing()}},
            {{"t", "b2"}, {"p", httpPort}, {"l", "127.0.0.1"}, {"c", "b2"}, {"s", json::object()}, {"sf", sniffing()}}}},
          {"O", {proxy, {{"c", "b3"}, {"t", "d0"}, {"s", {{"ds", "ui"}}}}, {{"c", "b4"}, {"t", "x0"}}}},
          {"R", {{"ds", "as"}, {"rl", {{{"tp", "f"}, {"network", "tcp,udp"}, {"ot", "p0"}}}}}},
          {"P", {{"ls", {{"0", {{"hs", 4}, {"ci", 300}, {"uo", 5}, {"dlo", 5}, {"bs", 64}}}}}, {"sy", {{"su", false}, {"sd", false}}}}}};
}

json server(int port) { return {{"a", "127.0.0.1"}, {"p", port}}; }

}  // namespace zuv::testing
