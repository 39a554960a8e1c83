// libFuzzer target: an acknowledgement the panel sent back for an ingest request, and the request
// parameters it answers. Both the body builder and the check fail only with their own state
// errors, and a response the check lets through is a terminal one that covers every event sent.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/telemetry/ingest_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nlohmann::ordered_json doc;
  try {
    doc = kq::decodeJson(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (...) {
    return 0;
  }
  const auto& params = doc.is_object() && doc.contains("request") ? doc["request"] : doc;
  const auto& response = doc.is_object() && doc.contains("response") ? doc["response"] : doc;
  nlohmann::ordered_json body;
  try {
    body = kq::buildIngestBody(params);
  } catch (const kq::StateError&) {
    return 0;
  }
  if (body["events"].empty() || body["events"].size() > kq::kMaxObservationEvents) __builtin_trap();
  for (const char* operation : {"client.telemetry.ingest", "client.crash.report"}) {
    try {
      const auto ack = kq::checkObservationResponse(operation, response, body);
      if (!ack.contains("acknowledged") || ack["acknowledged"] != true) __builtin_trap();
      if (ack.contains("retryable") && ack["retryable"] == true) __builtin_trap();
    } catch (const kq::StateError&) {  // ObservationPartialRejection is one
    }
  }
  return 0;
}
