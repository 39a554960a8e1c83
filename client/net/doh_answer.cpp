/*
 * Turns the JSON body of a DNS-over-HTTPS reply into usable addresses and a lifetime for them. The
 * body passes size, encoding and JSON checks, then has to echo the question asked. nameChain()
 * next collects the names reachable from the host through aliases, and records of the wanted type
 * count if they belong to one of those names. The lifetime is the smallest TTL among the aliases
 * and addresses used.
 */
#include "client/net/doh_answer.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "client/foundation/text/text_units.h"
#include "client/foundation/values/value_readers.h"
#include "client/net/api_transport_document.h"

namespace kq {
namespace {

using Json = nlohmann::ordered_json;

// A longer list is refused whole, not cut. This also bounds the repeated passes of nameChain() to
// 64 times 64 record visits.
constexpr std::size_t kMaxAnswerRecords = 64;
constexpr std::int64_t kMaxTtlSeconds = kMaxDohTtl.count();

// The result points into `record`, so it is valid no longer than the parsed document. Null stands
// for a missing key as well as for a value that is no text.
const Json* textAt(const Json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? &*it : nullptr;
}

bool hasType(const Json& record, int type) {
  const auto it = record.find("type");
  return it != record.end() && it->is_number() && *it == type;
}

// A record's "TTL" as whole seconds in 0 … 300; anything but a finite number counts as 0.
std::int64_t recordTtl(const Json& record) {
  const auto it = record.find("TTL");
  if (it == record.end() || !it->is_number()) return 0;
  const double ttl = it->get<double>();
  // The check and the clamp come before the cast, since converting a double that does not fit the
  // integer is undefined. 1e20 becomes 300, -5 becomes 0 and 59.9 becomes 59.
  if (!std::isfinite(ttl)) return 0;
  return static_cast<std::int64_t>(std::clamp(ttl, 0.0, static_cast<double>(kMaxTtlSeconds)));
}

bool isAnswerToQuestion(const Json& top, std::string_view host, int type) {
  const auto status = top.find("Status");
  // The status has to be present and zero, while a missing truncation flag below counts as not
  // truncated.
  if (status == top.end() || !status->is_number() || *status != 0) return false;
  const auto tc = top.find("TC");
  if (tc != top.end() && tc->is_boolean() && tc->get<bool>()) return false;
  const auto question = top.find("Question");
  if (question == top.end() || !question->is_array() || question->size() != 1) return false;
  const Json& asked = question->front();
  if (!asked.is_object()) return false;
  const Json* name = textAt(asked, "name");
  // Both names go through the same normalisation, so that they are compared in one form.
  return name && normalizeApiHost(name->get_ref<const std::string&>()) == normalizeApiHost(host) && hasType(asked, type);
}

// The host and every alias that a CNAME record of the answer leads to from it.
std::set<std::string> nameChain(const Json& records, std::string_view host, std::int64_t& minTtl) {
  std::set<std::string> names{normalizeApiHost(host)};
  // Records may come in any order, so one pass is not enough. With b to c listed before a to b and
  // the host a, the first pass adds b and the second adds c. A useful pass needs at least one new
  // alias record, so the record count is limit enough, and an alias loop stops because it adds no
  // name.
  for (std::size_t pass = 0; pass < records.size(); ++pass) {
    bool added = false;
    for (const Json& record : records) {
      if (!record.is_object() || !hasType(record, 5)) continue;
      const Json* name = textAt(record, "name");
      const Json* data = textAt(record, "data");
      if (!name || !data || !names.count(normalizeApiHost(name->get_ref<const std::string&>()))) continue;
      // Lowered again on later passes, which does no harm because a minimum does not change on
      // repetition.
      minTtl = std::min(minTtl, recordTtl(record));
      added |= names.insert(normalizeApiHost(data->get_ref<const std::string&>())).second;
    }
    if (!added) break;
  }
  return names;
}

}  // namespace

DohAnswer parseDohAnswer(std::string_view body, std::string_view host, int type) {
  if (body.size() > kMaxDohBodyBytes || !isValidUtf8(body)) return {};
  Json top;
  try {
    // A decoding error becomes an empty answer, like the other refusals, so bad JSON does not
    // reach the caller as an exception.
    top = decodeJson(body);
  } catch (const std::exception&) {
    return {};
  }
  if (!top.is_object() || !isAnswerToQuestion(top, host, type)) return {};
  const auto answer = top.find("Answer");
  if (answer == top.end() || !answer->is_array() || answer->size() > kMaxAnswerRecords) return {};

  // Starts at the cap and can only fall: an alias with 60 and an address with 120 give 60, and a
  // used record without a TTL gives 0.
  std::int64_t minTtl = kMaxTtlSeconds;
  const std::set<std::string> names = nameChain(*answer, host, minTtl);
  std::vector<std::string> addresses;
  for (const Json& record : *answer) {
    if (!record.is_object() || !hasType(record, type)) continue;
    const Json* name = textAt(record, "name");
    const Json* data = textAt(record, "data");
    if (!name || !data || !names.count(normalizeApiHost(name->get_ref<const std::string&>()))) continue;
    // normalizeApiAddresses keeps only numeric, non-fake-IP addresses, in canonical text.
    const auto usable = normalizeApiAddresses({data->get<std::string>()});
    // A colon tells IPv6 text from IPv4. An address of the other family is dropped, such as
    // 2001:db8::1 in a record of the IPv4 type, and its TTL is not counted.
    if (usable.empty() || (usable.front().find(':') != std::string::npos) != (type == kDohTypeAaaa)) continue;
    addresses.push_back(usable.front());
    minTtl = std::min(minTtl, recordTtl(record));
  }
  // The collected list is normalised once more as a whole; the earlier calls each saw a single
  // address.
  return {normalizeApiAddresses(addresses), std::chrono::seconds(minTtl)};
}

}  // namespace kq
