#pragma once
// The debug core's own flow record for tests: close summaries pushed in through its feed, read and
// acknowledged through the binding's calls as the production wiring does (needs KQ_DEBUG_CORE).
#include <dlfcn.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/core/testing/core_variant.h"
#include "client/telemetry/flow_observability_outbox.h"
#include "client/telemetry/flow_observability_uploader.h"
#include "tools/test_support/wait.h"

namespace kq::test {

struct DebugCoreFlows {
  DebugCoreFlows() {
    if (!test::waitFor(core.initialize())) return;
    library = dlopen(variant.libraryFile().c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library) push = reinterpret_cast<int32_t (*)(const char*)>(dlsym(library, "dravi_debug_push_flows"));
  }
  ~DebugCoreFlows() {
    if (library) dlclose(library);
  }
  DebugCoreFlows(const DebugCoreFlows&) = delete;
  DebugCoreFlows& operator=(const DebugCoreFlows&) = delete;

  FlowObservabilityUploader::FetchPendingFlows fetch() {
    return [this](int limit) -> QCoro::Task<std::optional<std::string>> { co_return core.queryPendingFlows(limit); };
  }
  // Keys are "<flow_id>:<record_revision>"; the first `refusals` calls fail as a core that was never told.
  FlowObservabilityUploader::AcknowledgeFlows acknowledge(int refusals = 0) {
    return [this, refusals](std::vector<std::string> keys) mutable -> QCoro::Task<bool> {
      if (refusals-- > 0) co_return false;
      co_return acknowledgeNow(keys);
    };
  }
  // Acknowledges as a core does and counts in `told` how often each key was told (a restart's check).
  FlowObservabilityUploader::AcknowledgeFlows countingAcknowledge(std::map<std::string, int>& told) {
    return [this, &told](std::vector<std::string> keys) -> QCoro::Task<bool> {
      for (const std::string& key : keys) ++told[key];
      co_return acknowledgeNow(keys);
    };
  }
  bool acknowledgeNow(const std::vector<std::string>& keys) {
    std::vector<FlowRecordKey> records;
    for (const std::string& key : keys) {
      const std::size_t colon = key.rfind(':');
      records.push_back({key.substr(0, colon), static_cast<uint32_t>(std::stoul(key.substr(colon + 1)))});
    }
    return core.acknowledgeUploadedFlows(records);
  }
  nlohmann::ordered_json pending() { return nlohmann::ordered_json::parse(core.queryPendingFlows(500).value_or("null")); }

  CoreVariant variant{KQ_DEBUG_CORE};
  ZuvavOroz& core = variant.core();
  void* library = nullptr;
  int32_t (*push)(const char*) = nullptr;
};

// One run of the program's flow upload over an outbox file: the outbox under a fixed test key and
// the uploader sending through `send`, for user "user-7" of airport "airport". A crash test's child
// and its restart build the same one over the same file.
struct FlowUploadRun {
  FlowUploadRun(const std::filesystem::path& file, Clock& clock, FlowObservabilityUploader::SendFlowEvents send)
      : outbox(file,
               []() -> QCoro::Task<JournalKeyBytes> {
                 static const auto key = std::make_shared<const std::vector<std::uint8_t>>(32, 5);
                 co_return key;
               }),
        uploader({outbox, clock, std::move(send),
                  [] { return std::optional<std::string>(flowAccountScope("airport", "user-7")); }, "1.2.52", "linux",
                  makeRandomSource(5)}) {}

  FlowObservabilityOutbox outbox;
  FlowObservabilityUploader uploader;
};

}  // namespace kq::test
