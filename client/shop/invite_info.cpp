/*
 * Turns the panel's differing invitation answers into one record, builds the registration link
 * from its code and runs the two panel actions through a query the caller supplies. Field lookup
 * is shared: a JSON null counts as absent, and data that is no object has no fields. Fetching
 * returns the raw data, so the caller has to normalise it before using the record.
 */
#include "client/shop/invite_info.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>

#include "client/foundation/errors/platform_exceptions.h"
#include "client/foundation/text/strings.h"
#include "client/shop/plan.h"

namespace kq {

namespace {

using Json = nlohmann::ordered_json;

// The pointer refers into `data`, which must outlive it.
const Json* present(const Json& data, const char* key) {
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() || it->is_null() ? nullptr : &*it;
}

// Falls back only when the first key is absent or null; a value of the wrong type is still
// returned, and the caller refuses it.
const Json* firstPresent(const Json& data, const char* key, const char* fallback) {
  const Json* value = present(data, key);
  return value ? value : present(data, fallback);
}

}  // namespace

Json normaliseInviteInfo(const Json& data) {
  std::string code;
  // An empty or non-array "codes" falls through to "code".
  if (const Json* codes = present(data, "codes"); codes && codes->is_array() && !codes->empty()) {
    code = jsonTextForm(codes->front());
  } else if (const Json* single = present(data, "code")) {
    code = jsonTextForm(*single);
  }
  std::int64_t count = 0;
  if (const Json* value = firstPresent(data, "count", "invite_num")) {
    if (!value->is_number_integer()) throw FormatException("invite.info: the invite count is not an integer");
    count = value->get<std::int64_t>();
  }
  double commission = 0;
  if (const Json* value = firstPresent(data, "commission", "payback_sum")) {
    // Integers pass too and become real: 3 is stored as 3.0.
    if (!value->is_number()) throw FormatException("invite.info: the commission is not a number");
    commission = value->get<double>();
  }
  return Json{{"invite_num", count}, {"payback_sum", commission}, {"code", code}};
}

std::string inviteLink(const std::optional<std::string>& baseAddress, const std::string& code) {
  if (code.empty() || !baseAddress) return {};
  std::string base = trimmed(*baseAddress);
  if (base.empty()) return {};
  if (base.back() == '/') base.pop_back();
  const QByteArray encoded = QUrl::toPercentEncoding(QString::fromStdString(code));
  return base + "/#/auth/register?code=" + encoded.toStdString();
}

PanelType invitePanelKind(const std::optional<std::string>& panelType) {
  if (!panelType) return PanelType::ssPanelMetron;
  const std::string type = toLowerAscii(*panelType);
  if (type.find("v2board") != std::string::npos || type.find("xboard") != std::string::npos)
    return PanelType::v2boardFamily;
  return PanelType::ssPanelMetron;
}

namespace AuthApi {

// The query is taken by value so that the coroutine frame owns it while suspended.
QCoro::Task<Json> fetchInviteInfo(InviteQuery query) { co_return co_await query("invite.info"); }

QCoro::Task<std::string> generateInviteCode(InviteQuery query) {
  const Json data = co_await query("invite.generate");
  const Json* code = present(data, "code");
  if (!code) co_return std::string();
  // Stricter than the record above: a numeric code is refused here, not converted to text.
  if (!code->is_string()) throw FormatException("invite.generate: the code is not a text");
  co_return code->get<std::string>();
}

}  // namespace AuthApi

}  // namespace kq
