// The panel's update answer and any version text: read without a crash, and a result never offers
// an update without a link or requires one it does not offer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "client/foundation/values/value_readers.h"
#include "client/support/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (const auto code = kq::parseVersionCode(text); code && (*code < 0 || *code > 9999999)) std::abort();
  (void)kq::updateCheckOsText(text);
  nlohmann::ordered_json answer;
  try {
    answer = kq::decodeJson(text);
  } catch (const std::exception&) {
    return 0;
  }
  const auto result = kq::updateCheckResultOf(answer, [](const std::string& url) { return url.size() % 2 == 0; });
  if ((result.hasUpdate && result.downloadUrls.empty()) || (result.forceUpdate && !result.hasUpdate)) std::abort();
  return 0;
}
