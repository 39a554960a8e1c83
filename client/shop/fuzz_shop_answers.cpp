// libFuzzer target: what the panel and the preferences file hand the shop, in any shape. The first
// byte picks the reader; none may crash, and what they accept keeps its promises.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/values/value_readers.h"
#include "client/shop/checkout_result.h"
#include "client/shop/entitlement_watch_answer.h"
#include "client/shop/invite_info.h"
#include "client/shop/order_record.h"
#include "client/shop/payment_method.h"
#include "client/shop/payment_url.h"
#include "client/shop/plan.h"
#include "client/shop/plan_feature_lines.h"
#include "client/shop/plan_order_fence_document.h"

namespace {

using Json = nlohmann::ordered_json;

// Only FormatException counts as a proper refusal. Another exception type leaves the target and is
// reported as a crash, as is a broken promise through __builtin_trap().
void readJson(std::uint8_t which, const std::string& text) {
  Json value;
  try {
    value = kq::decodeJson(text);
  } catch (const kq::FormatException&) {
    return;
  }
  // Selector 5 has no case and falls to the default, which hands the raw text to the backup
  // reader, though only text that decodes as JSON gets there.
  switch (which % 8) {
    case 0:
      if (!value.is_object()) return;
      try {
        const kq::Plan plan = kq::parsePlanItem(kq::normalizePlanItem(value));
        (void)kq::planFeatureLines(plan.content);
      } catch (const kq::FormatException&) {
      }
      return;
    case 1: {
      const kq::OrderRecord r = kq::parseOrderRecord(value);
      const auto status = r["status"].get<int>();
      // Must hold for whatever JSON came in, even a bare number or an array: nine fields and a
      // status from 0 to 4.
      if (r.size() != 9 || status < 0 || status > 4) __builtin_trap();
      const auto amount = kq::parseOrderAmount(r["total_amount"]);
      if (amount && *amount < 0) __builtin_trap();
      (void)kq::formatOrderAmount(r["total_amount"]);
      (void)kq::formatOrderTime(r["created_at"]);
      return;
    }
    case 2:
      // An accepted method must not carry the id -1.
      if (auto m = kq::tryParsePaymentMethod(value); m && m->idJson() == Json(-1)) __builtin_trap();
      return;
    case 3: {
      const auto r = kq::CheckoutResult::fromJson(value);
      // The bound is 2048 in size() units, that is bytes. A balance may be absent but not
      // negative.
      if (r.oid.size() > 4 * 512 || (r.balance && *r.balance < 0)) __builtin_trap();
      return;
    }
    case 4: {
      const auto doc = kq::parseFenceDocument(value);
      if (doc.records) {
        if (doc.records->size() > kq::kMaxFenceRecords) __builtin_trap();
        // What was read writes back and reads again the same.
        const auto again = kq::parseFenceDocument(kq::fenceDocument(*doc.records));
        // Records that were accepted once must survive their own written form, otherwise saving
        // and loading would change them.
        if (!again.records || *again.records != *doc.records) __builtin_trap();
      }
      return;
    }
    case 6: {
      // A watch answer against the cursor in its "after" member (or 0), and the caps entry.
      std::int64_t after = 0;
      if (value.is_object() && value.contains("after") && value["after"].is_number_integer())
        after = value["after"].get<std::int64_t>();
      if (const auto r = kq::readWatchAnswer(value, after)) {
        // With the cursor at 5, an accepted generation 5 must have both flags false, 6 both true,
        // and 4 must have been refused.
        if (r->generation < after || r->changed != (r->generation > after) || r->snapshotRequired != r->changed)
          __builtin_trap();
      }
      if (const auto caps = kq::parseWatchCaps(value); caps && (caps->defaultWaitMs != 12000 || caps->maxWaitMs != 15000))
        __builtin_trap();
      return;
    }
    case 7:
      try {
        const Json record = kq::normaliseInviteInfo(value);
        // The amount must be a float even when the input was an integer.
        if (record.size() != 3 || !record["code"].is_string() || !record["payback_sum"].is_number_float())
          __builtin_trap();
        const std::string link = kq::inviteLink("https://panel.test", record["code"].get<std::string>());
        // The search starts at "?", since the link has its own "#" before it. A code "a&b" must
        // appear as "a%26b". An empty code gives an empty link, where both searches find nothing.
        if (link.find_first_of(" #&", link.find('?')) != std::string::npos) __builtin_trap();
      } catch (const kq::FormatException&) {
      }
      return;
    default:
      (void)kq::parseFenceBackup(text);
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The selector byte is read below, so an empty input has to leave first.
  if (size == 0) return 0;
  // The explicit length keeps zero bytes inside the text.
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Checked before the modulo: 0xff would otherwise select case 7. These two readers take raw
  // text, not JSON.
  if (data[0] == 0xff) {
    if (auto url = kq::parsePaymentUrl(text); url && url->scheme().toLower() != QStringLiteral("https")) __builtin_trap();
    (void)kq::planFeatureLines(text);
    return 0;
  }
  readJson(data[0], text);
  return 0;
}
