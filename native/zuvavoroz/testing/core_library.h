#pragma once
// The built core library as the client sees it, for end-to-end tests and benchmarks: opened by
// absolute path from the build's bin/data folder (or the folder KQ_CORE_LIBRARY_DIR names), every
// entry point resolved by name.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zuv::testing {

struct CoreLibrary {
  CoreLibrary();
  template <typename T>
  T sym(const char* name) {
    return reinterpret_cast<T>(symbol(name));
  }
  void* symbol(const char* name);  // throws when the library lacks it
  std::string take(char* text);    // copies and releases a returned text
  std::string lastError() { return take(lastErrorFn()); }
  nlohmann::ordered_json capabilities() { return nlohmann::ordered_json::parse(take(capabilitiesFn())); }
  nlohmann::ordered_json runtimeStatus() { return nlohmann::ordered_json::parse(take(runtimeStatusFn())); }

  void* handle = nullptr;
  int32_t (*begin)(const char*);
  int32_t (*end)();
  int32_t (*state)();
  int32_t (*lifecycle)();
  int64_t (*qu)();
  int64_t (*qd)();
  int64_t (*ping)(const char*, uint32_t);
  char* (*lastErrorFn)();
  char* (*capabilitiesFn)();
  char* (*runtimeStatusFn)();
  void (*frs)(char*);
  int32_t (*setup)(const char*);
  int32_t (*setFileLog)(int32_t);
  char* (*qlog)();
  int32_t (*swapOutbound)(const char*);
  int32_t (*swapOutbounds)(const char*);
  int32_t (*setActiveOutbound)(const char*);
  int32_t (*reloadRouting)(const char*);
  int32_t (*reloadRoutingFile)(const char*);
};

// One per process: the library's engine state is process-wide.
CoreLibrary& core();

nlohmann::ordered_json sniffing();
// A compact configuration: SOCKS and HTTP listeners on loopback, `proxy` as "p0" beside direct and
// block, everything routed to "p0".
nlohmann::ordered_json compactDocument(const nlohmann::ordered_json& proxy, int socksPort, int httpPort);
// A compact server entry on 127.0.0.1.
nlohmann::ordered_json server(int port);

}  // namespace zuv::testing
