/*
 * Turns one failed step into a JSON map with bounded texts, so that optional parts without content
 * leave no key behind.
 */
#include "client/connection/core_failure_detail.h"

#include "client/connection/records/core_values.h"
#include "client/foundation/text/strings.h"

namespace kq {

nlohmann::ordered_json CoreFailureDetail::toMap() const {
  nlohmann::ordered_json map = {{"code", code}, {"step", cutToCharacters(step, 96)}};
  if (service) {
    // Trimmed before the emptiness test, so a service of blanks adds no key.
    const std::string trimmedService = trimmed(*service);
    if (!trimmedService.empty()) map["service"] = cutToCharacters(trimmedService, 64);
  }
  // Presence alone decides, so exit code 0 is still written.
  if (exitCode) map["exit_code"] = *exitCode;
  if (stderrText && !stderrText->empty()) map["stderr"] = cutToCharacters(*stderrText, 200);
  if (error && !error->empty()) map["error"] = cutToCharacters(*error, 200);
  return map;
}

}  // namespace kq
