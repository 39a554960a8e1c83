// libFuzzer target: what the core and the panel hand the flow uploader, and what its outbox reads
// back. A pending-flows document builds a batch that validates, survives its stored form unchanged
// and keeps its upload body within bounds, and the document read summary by summary agrees with the
// library's parse of the whole; an answer the evaluation settles covers every event.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/telemetry/flow_batch.h"
#include "client/telemetry/pending_flows_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  kq::FlowBatchContext context;
  context.accountScope = "0123456789abcdef0123456789abcdef";
  context.acknowledgementAvailable = true;
  if (auto batch = kq::buildBatch(text, context)) {
    if (batch->events.empty() || batch->events.size() > kq::kFlowBatchMaxEvents) __builtin_trap();
    if (batch->uploadBody().dump().size() > kq::kFlowUploadBodyBytes) __builtin_trap();
    const auto stored = kq::validateFlowBatch(batch->toJson());
    if (kq::FlowBatch::fromJson(stored, true).payloadId != batch->payloadId) __builtin_trap();
  }
  // The core hands its document as a C string, so no NUL reaches the reader; the library's parse
  // would take one as the end of the text.
  if (text.find('\0') != std::string_view::npos) return 0;
  const auto doc = nlohmann::ordered_json::parse(text, nullptr, false);
  if (doc.is_discarded()) return 0;
  // Read summary by summary, a document the library parses yields what the library's parse gives.
  const auto indexed = kq::PendingFlowsDocument::index(text);
  const bool shaped = doc.is_object() && doc.contains("flows") && doc["flows"].is_array();
  if (indexed.has_value() != shaped) __builtin_trap();
  if (indexed) {
    if (indexed->flowCount() != doc["flows"].size()) __builtin_trap();
    try {
      for (std::size_t i = 0; i < indexed->flowCount(); ++i)
        if (indexed->flow(i) != doc["flows"][i]) __builtin_trap();
      if (indexed->member("pending") != (doc.contains("pending") ? std::optional(doc["pending"]) : std::nullopt))
        __builtin_trap();
    } catch (const kq::FormatException&) {
      // nested deeper than the decoder takes
    }
  }
  try {
    const auto valid = kq::validateFlowBatch(doc);
    (void)kq::FlowBatch::fromJson(valid, true);
  } catch (const kq::ArgumentError&) {
  }
  for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{200}}) {
    const auto outcome = kq::evaluateFlowBatchResponse(doc, count);
    if (outcome && (outcome->accepted < 0 || outcome->rejected < 0 ||
                    static_cast<std::size_t>(outcome->accepted + outcome->rejected) != count))
      __builtin_trap();
  }
  return 0;
}
