// Core documents of any shape (capability documents, runtime status documents, flow
// acknowledgement lists): the readers must answer or give nothing, never crash or leak.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/connection/core_failure.h"
#include "client/connection/flow_acknowledgement.h"
#include "client/connection/inbound_listener.h"
#include "client/connection/runtime_contract.h"
#include "client/connection/runtime_status_document.h"

// Each input is used twice: as a JSON document, if it parses, and then as raw text. Results are
// discarded, since a crash or a sanitizer report is the finding.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // With exceptions switched off, bad JSON gives a discarded value instead of a throw.
  const auto document = nlohmann::ordered_json::parse(text, nullptr, false);

  if (!document.is_discarded()) {
    for (const auto& listener : kq::readActiveListeners(document)) (void)kq::inboundListenerLabel(listener);
    (void)kq::readInboundListener(document);

    kq::RuntimeContractCheck check([](std::string_view) {});
    check.check("desktop-capabilities", document);
    // Repeated on the same checker, so that whatever it keeps from the first call is exercised
    // too.
    check.check("desktop-capabilities", document);
    (void)kq::coreVersion(document, document);
    (void)kq::runtimeStatusDetails(document);
    (void)kq::tunDataPlaneProblem(document);

    // Lives across inputs, so a snapshot left by one input is replaced by the next.
    static kq::LastConnectFailure failures;
    // The key is tested first because operator[] on a const document must not be used with a
    // missing key.
    const auto coreError = document.is_object() && document.contains("last_error") ? document["last_error"] : nullptr;
    (void)kq::classifyCoreFailure(coreError, "Core health check failed or startup timed out", document, failures);
    if (document.is_object()) {
      const auto error = document.find("last_error_message");
      if (error != document.end() && error->is_string()) (void)kq::briselErrorBucket(error->get<std::string>());
    }

    if (document.is_array()) {
      std::vector<std::string> items;
      for (const auto& item : document)
        if (item.is_string()) items.push_back(item.get<std::string>());
      (void)kq::parseFlowAcknowledgements(items);
    }
  }

  // The raw text as acknowledgement items, one per line.
  std::vector<std::string> lines;
  std::size_t start = 0;
  // "<=" lets a trailing newline yield a last empty item: "a\n" gives "a" and "". Empty input
  // gives one empty item.
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  (void)kq::parseFlowAcknowledgements(lines);
  (void)kq::briselErrorBucket(std::string(text));
  return 0;
}
